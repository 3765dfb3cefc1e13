import { describe, expect, it } from "vitest";
import {
  appendRun,
  compareLine,
  dayCounts,
  dayLabel,
  drillFact,
  formatClock,
  goalCardTexts,
  goalTransition,
  isNewBest,
  isSignedOut,
  lastSessionScore,
  makeRun,
  mergeReports,
  readGoal,
  readRunLog,
  recommendNext,
  scoreWord,
  streakSummary,
  todayTexts,
  type ActivityItem,
  type ListeningLevels,
  type PracticeRun,
  type Report,
} from "./practiceState";

class MemStorage implements Storage {
  map = new Map<string, string>();
  failWrites = false;
  get length() {
    return this.map.size;
  }
  clear() {
    this.map.clear();
  }
  getItem(k: string) {
    return this.map.get(k) ?? null;
  }
  key(i: number) {
    return [...this.map.keys()][i] ?? null;
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
  setItem(k: string, v: string) {
    if (this.failWrites) throw new Error("QuotaExceededError");
    this.map.set(k, v);
  }
}

const at = (y: number, m: number, d: number, h = 12) => new Date(y, m - 1, d, h);
const run = (kind: PracticeRun["kind"], when: Date, score = 50, extra: Partial<PracticeRun> = {}): PracticeRun => ({
  id: `${kind}-${when.getTime()}-${score}`,
  kind,
  started_at: when.toISOString(),
  finished_at: when.toISOString(),
  duration_s: 60,
  stats: { score },
  ...extra,
});
const item = (type: string, when: Date, over: Partial<ActivityItem> = {}): ActivityItem => ({
  id: `${type}-${when.getTime()}`,
  activity_type: type,
  title: "t",
  score: null,
  date: when.toISOString(),
  ...over,
});

describe("signed-out sentence", () => {
  it.each([
    ["Sign in to Tovira again.", true],
    [new Error("Sign in to Tovira again."), true],
    [{ message: "Sign in to Tovira again." }, true],
    // No account on this device is signed out too: the screens offer Sign in.
    ["Sign in to Tovira first.", true],
    [new Error("Sign in to Tovira first."), true],
    ["Sign in to Tovira again", false],
    ["Couldn’t reach Tovira. Check your internet connection. (timeout)", false],
    [null, false],
  ])("%s → %s", (error, expected) => {
    expect(isSignedOut(error)).toBe(expected);
  });
});

describe("run log and goal", () => {
  it.each([
    ["0", 3],
    ["11", 3],
    ["2.5", 3],
    ["abc", 3],
    ["", 3],
    [null, 3],
    ["5", 5],
    ["1", 1],
    ["10", 10],
  ])("goal %j reads %i", (raw, goal) => {
    const s = new MemStorage();
    if (raw !== null) s.setItem("practice.goal", raw);
    expect(readGoal(s)).toBe(goal);
  });

  it("reads only well-formed runs, and nothing from a non-array or broken JSON", () => {
    const s = new MemStorage();
    const good = run("pace", at(2026, 3, 1));
    s.setItem(
      "practice.log.v1",
      JSON.stringify([
        good,
        { ...good, kind: "juggling" },
        { ...good, stats: { score: "90" } },
        { ...good, stats: { score: null } },
        { ...good, finished_at: 12 },
        "text",
        null,
      ]),
    );
    expect(readRunLog(s)).toEqual([good]);
    for (const raw of ['{"a":1}', "{not json", "42"]) {
      s.setItem("practice.log.v1", raw);
      expect(readRunLog(s)).toEqual([]);
    }
    expect(readRunLog(new MemStorage())).toEqual([]);
  });

  it("keeps the newest 500 runs and survives a refused write", () => {
    const s = new MemStorage();
    const runs = Array.from({ length: 500 }, (_, i) => run("breathing", at(2026, 1, 1), i));
    s.setItem("practice.log.v1", JSON.stringify(runs));
    const extra = run("filler", at(2026, 1, 2), 7);
    const log = appendRun(extra, s);
    expect(log).toHaveLength(500);
    expect(log[0].stats.score).toBe(1);
    expect(log[499]).toEqual(extra);
    expect(readRunLog(s)).toEqual(log);
    s.failWrites = true;
    expect(appendRun(run("pace", at(2026, 1, 3)), s)).toHaveLength(500);
  });

  it("makes a run with its fields in order", () => {
    const now = new Date(Date.UTC(2026, 2, 1, 10, 0, 30));
    const r = makeRun("pace", Date.UTC(2026, 2, 1, 10), 30, { score: 80, avg_wpm: 140, on_pace_pct: 80 }, {
      style: "pace-karaoke",
      content_id: "c1",
    }, now);
    expect(Object.keys(r)).toEqual(["id", "kind", "style", "content_id", "started_at", "finished_at", "duration_s", "stats"]);
    expect(r.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(r.started_at).toBe("2026-03-01T10:00:00.000Z");
    expect(r.finished_at).toBe("2026-03-01T10:00:30.000Z");
  });
});

describe("streaks", () => {
  // Wednesday 11 March 2026.
  const now = at(2026, 3, 11, 15);

  it("starts empty: 0 of 3 and the 3-day invitation", () => {
    const s = streakSummary(dayCounts([], null), 3, now);
    expect(todayTexts(s)).toEqual({ title: "Start a 3-day streak", line: "0 of 3 today." });
    expect(s.week.map((d) => d.letter).join("")).toBe("MTWTFSS");
    expect(s.week.find((d) => d.today)?.name).toBe("Wednesday");
    expect(s.week[0].key).toBe("2026-03-09");
  });

  it("counts runs and activity of a day together, and an unmet today keeps yesterday's streak", () => {
    const log = [run("breathing", at(2026, 3, 9)), run("pace", at(2026, 3, 9, 18)), run("pace", at(2026, 3, 10))];
    const activity = [item("listening", at(2026, 3, 9, 9)), item("speech", at(2026, 3, 10, 8)), item("x", at(2026, 3, 10, 9))];
    const counts = dayCounts(log, [...activity, item("listening", at(2026, 3, 11), { date: "garbage" })]);
    expect(counts.get("2026-03-09")).toBe(3);
    expect(counts.get("2026-03-10")).toBe(3);
    const s = streakSummary(counts, 3, now);
    expect(s).toMatchObject({ done: 0, current: 2, best: 2, goalMet: false });
    expect(todayTexts(s)).toEqual({ title: "2-day streak", line: "3 more today to keep it going." });
    counts.set("2026-03-11", 2);
    expect(todayTexts(streakSummary(counts, 3, now)).line).toBe("One more today to keep it going.");
    counts.set("2026-03-11", 3);
    expect(todayTexts(streakSummary(counts, 3, now))).toEqual({ title: "3-day streak", line: "3 of 3 today. See you tomorrow." });
  });

  it("finds the best streak across a month end and a gap", () => {
    const counts = new Map([
      ["2026-01-30", 1],
      ["2026-01-31", 1],
      ["2026-02-01", 1],
      ["2026-02-03", 1],
    ]);
    const s = streakSummary(counts, 1, now);
    expect(s).toMatchObject({ current: 0, best: 3 });
    expect(todayTexts(s)).toEqual({ title: "Start a new streak today", line: "Best 3-day streak." });
  });

  it("steps days across a daylight-saving change", () => {
    // Whatever the zone, counting back from 30 March over 29 March must not skip or repeat a day.
    const counts = new Map([
      ["2026-03-28", 1],
      ["2026-03-29", 1],
      ["2026-03-30", 1],
    ]);
    expect(streakSummary(counts, 1, at(2026, 3, 30, 0)).current).toBe(3);
    expect(streakSummary(counts, 1, at(2026, 3, 30, 23)).best).toBe(3);
  });

  it("the goal card goes from one less to the count after the run", () => {
    const counts = new Map([
      ["2026-03-10", 3],
      ["2026-03-11", 3],
    ]);
    const { before, after } = goalTransition(counts, 3, now);
    expect(goalCardTexts(before)).toEqual({ title: "2 of 3 today", line: null });
    expect(goalCardTexts(after)).toEqual({ title: "Goal met · 2-day streak", line: "3 of 3 today. See you tomorrow." });
    const none = goalTransition(new Map(), 3, now);
    expect(none.before.done).toBe(0);
  });
});

describe("recommendation", () => {
  const now = at(2026, 3, 11, 15);
  const levels = (over: Partial<ListeningLevels> = {}): ListeningLevels => ({
    levels: [
      { level: 1, display_name: "One", unlocked: true, passed_count: 3, completed_count: 3, total_count: 5 },
      { level: 2, display_name: "Two", unlocked: true, passed_count: 1, completed_count: 2, total_count: 5 },
      { level: 3, display_name: "Three", unlocked: false, passed_count: 0, completed_count: 0, total_count: 5 },
    ],
    unlock_rule: { completions: 3, min_score: 70 },
    ...over,
  });
  const report = (scores: Report["scores"], over: Partial<Report> = {}): Report => ({
    id: "r",
    type: "speech",
    title: "Talk",
    date: at(2026, 3, 10).toISOString(),
    scores,
    ...over,
  });
  const base = { now, log: [] as PracticeRun[], activity: [] as ActivityItem[], reports: [] as Report[], levels: null };

  it("starts with breathing and never repeats the skipped drill", () => {
    expect(recommendNext(base)).toEqual({
      drill: "breathing",
      title: "Start with your breath",
      minutes: 2,
      reason: "A calm start for any talk.",
    });
    const next = recommendNext(base, "breathing");
    expect(next.drill).toBe("pace");
    expect(next.reason).toBe("You haven't tried this one yet.");
  });

  it.each([
    [{ clarity: 80, expressiveness: 70, pacing: 40, pauses: 60, fluency: 50 }, "pace", "Steady your pace", "pace-karaoke", "Your last speech scored 40 on pacing. The Pace drill trains it."],
    [{ clarity: 30, pacing: 30 }, "pace", "Steady your pace", "pace-karaoke", "Your last speech scored 30 on clarity. The Pace drill trains it."],
    [{ pauses: 41.6, fluency: 90 }, "filler", "Practise the pause", "filler-pause", "Your last speech scored 42 on pauses. The Filler words drill trains it."],
    [{ fluency: 10, clarity: null }, "filler", "Cut the fillers", "filler-skip", "Your last speech scored 10 on fluency. The Filler words drill trains it."],
    [{ expressiveness: 20, overall: 5 }, "speech", "Say it out loud", undefined, "Your last speech scored 20 on expressiveness."],
  ])("weakest dimension %j", (scores, drill, title, style, reason) => {
    const r = recommendNext({ ...base, log: [run("pace", now)], reports: [report(scores)] });
    expect(r).toMatchObject({ drill, title, reason });
    expect(r.style).toBe(style);
  });

  it("skips old, scoreless and future reports, then offers the next listening level", () => {
    const reports = [
      report({ pacing: 10 }, { date: at(2026, 3, 20).toISOString() }),
      report(null),
      report({ overall: 40 }),
      report({ pacing: 10 }, { date: at(2026, 2, 20).toISOString() }),
    ];
    const r = recommendNext({ ...base, log: [run("pace", now)], reports, levels: levels() });
    expect(r).toEqual({ drill: "listening", title: "Keep listening", minutes: 3, level: 2, reason: "1 of 3 to open Level 3." });
    // Nothing when the top unlocked level is passed enough or has no level above it.
    const passed = levels();
    passed.levels[1].passed_count = 3;
    expect(recommendNext({ ...base, log: [run("pace", now)], levels: passed }).drill).not.toBe("listening");
  });

  it("suggests a talk after two runs without a recent speech", () => {
    const log = [run("pace", at(2026, 3, 10))];
    const activity = [item("listening", at(2026, 3, 9))];
    expect(recommendNext({ ...base, log, activity })).toMatchObject({ drill: "speech", reason: "Put it together: a 1-minute talk.", minutes: 1 });
    const recent = [...activity, item("speech", at(2026, 3, 5))];
    expect(recommendNext({ ...base, log, activity: recent }).drill).not.toBe("speech");
  });

  it("otherwise picks the drill done longest ago", () => {
    const log = [run("breathing", at(2026, 3, 1)), run("pace", at(2026, 3, 2)), run("filler", at(2026, 3, 3))];
    const activity = [item("listening", at(2026, 3, 4)), item("speech", at(2026, 3, 10))];
    expect(recommendNext({ ...base, log, activity })).toMatchObject({ drill: "breathing", reason: "It's been a while." });
    expect(recommendNext({ ...base, log, activity }, "breathing").drill).toBe("pace");
    // After a listening quiz "Next:" never offers listening, even when it is the rule's answer.
    expect(recommendNext({ ...base, log: [run("pace", now)], levels: levels() }, "listening").drill).not.toBe("listening");
  });
});

describe("facts, scores and labels", () => {
  it("drill facts", () => {
    const log = [
      run("pace", at(2026, 3, 1), 61.6),
      run("pace", at(2026, 3, 2), 40),
      run("filler", at(2026, 3, 2), 80, { stats: { score: 80, fillers: 1 } }),
      run("filler", at(2026, 3, 1), 80, { stats: { score: 80, fillers: 4 } }),
    ];
    expect(drillFact("pace", log, null).text).toBe("Best 62% on pace");
    expect(drillFact("pace", [], null).text).toBe("3 min · read along");
    expect(drillFact("filler", log, null).text).toBe("1 filler skipped last time");
    expect(drillFact("filler", [], null).text).toBe("Skip or pause · 3 min");
    const lv: ListeningLevels = {
      levels: [
        { level: 1, display_name: "", unlocked: true, passed_count: 2, completed_count: 2, total_count: 4 },
        { level: 2, display_name: "", unlocked: true, passed_count: 0, completed_count: 0, total_count: 0 },
      ],
      unlock_rule: { completions: 3, min_score: 70 },
    };
    expect(drillFact("listening", [], lv)).toEqual({ text: "Level 2 · 0 of 0", bar: 0 });
    expect(drillFact("listening", [], { ...lv, levels: lv.levels.map((l) => ({ ...l, completed_count: 0 })) }).text).toBe(
      "Level 1 · start here",
    );
  });

  it("merges reports newest first and reads the last session score", () => {
    const merged = mergeReports({
      speech: [{ id: "s1", type: "speech", title: "", date: "2026-03-01T10:00:00Z", scores: { overall: null }, content_score: 71.4 }],
      interview: [
        { id: "i1", type: "interview", title: "", date: "2026-03-05T10:00:00Z", scores: null, content_score: null },
        { id: "i2", type: "interview", title: "", date: "2026-03-02T10:00:00Z", scores: { overall: 88.5 } },
      ],
    });
    expect(merged.map((r) => r.id)).toEqual(["i1", "i2", "s1"]);
    expect(lastSessionScore(merged, "interview")).toBe(89);
    expect(lastSessionScore(merged, "speech")).toBe(71);
    expect(mergeReports({ speech: [] })).toEqual([]);
  });

  it.each([
    [85, "pace", "Steady pace"],
    [85, "filler", "Sharp"],
    [70, undefined, "Strong"],
    [55, "pace", "Getting there"],
    [55, "filler", "Steady"],
    [54, "pace", "Building"],
  ])("scoreWord(%i, %s) = %s", (score, kind, word) => {
    expect(scoreWord(score, kind)).toBe(word);
  });

  it.each([
    [50, null, "last", "Your first run."],
    [50.2, 49.8, "last", "Same as last time."],
    [50, 50, "best", "Matches your best."],
    [60, 50, "last", "Up from 50% last time."],
    [60, 50, "best", "Up from your best of 50%."],
    [40, 50, "last", "50% last time. Some days are like that."],
    [40, 50, "best", "Your best is 50%. Some days are like that."],
  ] as const)("compareLine(%d, %s, %s)", (score, earlier, against, line) => {
    expect(compareLine(score, earlier, against)).toBe(line);
  });

  it("new best needs an earlier best and a higher rounded score", () => {
    expect(isNewBest(90, null)).toBe(false);
    expect(isNewBest(80.4, 79.6)).toBe(false);
    expect(isNewBest(81, 80)).toBe(true);
  });

  it("formats clocks and days", () => {
    expect([formatClock(-3), formatClock(59.9), formatClock(61), formatClock(3600)]).toEqual(["0:00", "0:59", "1:01", "60:00"]);
    const now = at(2026, 3, 11, 0, );
    expect(dayLabel(at(2026, 3, 11, 23).toISOString(), now)).toBe("Today");
    expect(dayLabel(at(2026, 3, 10, 1).toISOString(), now)).toBe("Yesterday");
    expect(dayLabel(at(2026, 3, 6).toISOString(), now)).toBe("6 Mar");
    expect(dayLabel(at(2025, 12, 24).toISOString(), now)).toBe("24 Dec 2025");
    expect(dayLabel("not a date", now)).toBe("—");
  });
});
