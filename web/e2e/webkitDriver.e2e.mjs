// The WebKitGTK tests' driver client against a scripted WebDriver endpoint:
// which failures of the driver it asks again (once, for a call that changes
// nothing on the page) and which it passes on at once; and what a failing
// browser test shows of the programs it ran. No browser runs.
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe } from "node:test";
import { OutputTail, test, withOutputs } from "./outputs.mjs";
import { tempDir } from "./rig.mjs";
import { WebDriver } from "./webkitDriver.mjs";

const PICTURE = Buffer.from("a picture of the page");
const fail = (error, message = "") => ({ status: 500, value: { error, message } });
const ok = (value) => ({ status: 200, value });

describe("the WebKitGTK driver client", () => {
  let server, base, dir;
  // What the endpoint answers next, per command ("screenshot", "sync",
  // "async"); once a list is used up, its last answer stands.
  let script = {};
  let asked = [];
  before(async () => {
    dir = tempDir("kelvor-webdriver-");
    server = http.createServer((req, res) => {
      let body = "";
      req.on("data", (d) => (body += d));
      req.on("end", () => {
        const command = req.url.endsWith("/screenshot")
          ? "screenshot"
          : req.url.endsWith("/execute/async")
            ? "async"
            : req.url.endsWith("/execute/sync")
              ? "sync"
              : "other";
        asked.push(command);
        const answers = script[command] ?? [ok(null)];
        const answer = answers.length > 1 ? answers.shift() : answers[0];
        res.writeHead(answer.status, { "content-type": "application/json" });
        res.end(JSON.stringify({ value: answer.value }));
      });
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    base = `http://127.0.0.1:${server.address().port}`;
  });
  after(async () => {
    await new Promise((r) => server.close(r));
    fs.rmSync(dir, { recursive: true, force: true });
  });

  const driver = () => {
    const output = new OutputTail("WebKitWebDriver");
    output.add("driver: the browser's last words\n");
    const wd = new WebDriver(base, output);
    wd.s = "/session/s1";
    return wd;
  };
  // What the client writes to standard error while `fn` runs.
  const withErrors = async (fn) => {
    const said = [];
    const write = console.error;
    console.error = (...a) => said.push(a.join(" "));
    try {
      return { result: await fn(), said: said.join("\n") };
    } catch (e) {
      return { error: e, said: said.join("\n") };
    } finally {
      console.error = write;
    }
  };

  const screenshots = [
    {
      name: "an empty unknown error, then a picture: the picture is kept, the second try said in the log",
      answers: [fail("unknown error"), ok(PICTURE.toString("base64"))],
      saved: true,
      asks: 2,
    },
    {
      name: "two empty unknown errors: the second one fails, naming the first",
      answers: [fail("unknown error"), fail("unknown error", "the view is gone")],
      thrown: /unknown error: the view is gone \(asked again after: .*unknown error: \)/,
      asks: 2,
    },
    {
      name: "another error: passed on at once, not asked again",
      answers: [fail("no such window", "the window was closed")],
      thrown: /no such window: the window was closed$/,
      asks: 1,
    },
  ];
  for (const c of screenshots) {
    test(`screenshot: ${c.name}`, async () => {
      script = { screenshot: [...c.answers], sync: [ok(true)], async: [ok(null)] };
      asked = [];
      const file = path.join(dir, "shot.png");
      fs.rmSync(file, { force: true });
      const { error, said } = await withErrors(() => driver().screenshot(file));
      assert.equal(asked.filter((a) => a === "screenshot").length, c.asks, asked.join(", "));
      if (c.saved) {
        assert.equal(error, undefined, error?.message);
        assert.deepEqual(fs.readFileSync(file), PICTURE);
      } else {
        assert.match(error?.message ?? "no error", c.thrown);
        assert.equal(fs.existsSync(file), false);
      }
      if (c.asks === 2) {
        // Asked again only once the page has a size and has drawn.
        const second = asked.lastIndexOf("screenshot");
        assert.ok(asked.slice(1, second).includes("sync") && asked.slice(1, second).includes("async"), asked.join(", "));
        assert.match(said, /asking again/);
        assert.match(said, /the browser's last words/);
      } else {
        assert.doesNotMatch(said, /asking again/);
      }
    });
  }

  const reads = [
    {
      name: "a result the driver could not parse, then the result: read again",
      answers: [fail("javascript error", "Could not parse script result"), ok(42)],
      result: 42,
      asks: 2,
    },
    {
      name: "a script's own error: passed on at once",
      answers: [fail("javascript error", "ReferenceError: nothing is not defined")],
      thrown: /ReferenceError/,
      asks: 1,
    },
  ];
  for (const c of reads) {
    test(`read: ${c.name}`, async () => {
      script = { sync: [...c.answers] };
      asked = [];
      const { result, error } = await withErrors(() => driver().read("return 42;"));
      assert.equal(asked.length, c.asks, asked.join(", "));
      if (c.thrown) assert.match(error?.message ?? "no error", c.thrown);
      else assert.equal(result, c.result, error?.message);
    });
  }

  test("a failing test's error ends with the last lines of each program it runs, once each", () => {
    const driverOut = new OutputTail("WebKitWebDriver").register();
    const browserOut = new OutputTail("MiniBrowser", 200).register();
    try {
      driverOut.add("started\n");
      for (let i = 0; i < 100; i++) driverOut.add(`line ${i}\n`);
      browserOut.add("x".repeat(500) + "\nthe browser's last line\n");
      const error = withOutputs(new Error(`the step failed\n${browserOut.describe()}`));
      const text = error.message;
      assert.match(text, /^the step failed\n/);
      assert.match(text, /==== WebKitWebDriver\n\[… 41 earlier lines\]\nline 40\n[^]*line 99$/);
      assert.doesNotMatch(text, /started/);
      // The browser's tail was in the message already: not added again.
      assert.equal(text.split("==== MiniBrowser").length, 2);
      assert.match(text, /the browser's last line/);
      assert.equal(withOutputs("a thrown string").message.startsWith("a thrown string\n==== "), true);
    } finally {
      driverOut.unregister();
      browserOut.unregister();
    }
  });
});
