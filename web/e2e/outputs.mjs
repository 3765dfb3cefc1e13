// What a failing browser test shows of the programs it ran. Each program a
// test file starts (the harness, the fake platform, WebKitGTK's WebDriver
// with the browser it starts) keeps the end of its output here while it
// runs; a test that fails has the end of every registered output added to
// its error.
import { test as nodeTest } from "node:test";

const registered = new Set();

/** The last `limit` characters a program wrote, under its name. */
export class OutputTail {
  constructor(name, limit = 16000) {
    this.name = name;
    this.limit = limit;
    this.text = "";
  }
  add(chunk) {
    this.text = (this.text + chunk).slice(-this.limit);
  }
  /** Follows `stream` (standard output or error of the program). */
  follow(stream) {
    stream.setEncoding("utf8");
    stream.on("data", (d) => this.add(d));
    return this;
  }
  register() {
    registered.add(this);
    return this;
  }
  unregister() {
    registered.delete(this);
  }
  /** "==== <name>" and the end of its output, at most `lines` lines. */
  describe(lines = 60) {
    const all = this.text.split("\n");
    if (all.at(-1) === "") all.pop();
    const cut = all.length > lines ? [`[… ${all.length - lines} earlier lines]`, ...all.slice(-lines)] : all;
    return [`==== ${this.name}`, ...(cut.length ? cut : ["(nothing written)"])].join("\n");
  }
}

/** Every registered output, but those `shown` (a message) already holds. */
export function describeOutputs(shown = "") {
  return [...registered]
    .filter((o) => !shown.includes(`==== ${o.name}`))
    .map((o) => o.describe())
    .join("\n");
}

/** The error of a failed test, with the outputs of the programs that ran. */
export function withOutputs(error) {
  if (!(error instanceof Error)) error = new Error(String(error));
  const more = describeOutputs(error.message);
  if (more) error.message += `\n${more}`;
  return error;
}

/** node:test's `test`, whose failure carries the registered programs' outputs. */
export function test(name, ...rest) {
  const fn = rest.pop();
  return nodeTest(name, ...rest, async (t) => {
    try {
      return await fn(t);
    } catch (e) {
      throw withOutputs(e);
    }
  });
}
