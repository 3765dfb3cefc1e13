// What the speech, reports and listening browser tests share: the fake
// platform's script of the practice resources those screens read, and the
// layout probe of their rows (run in the page).

export const P = "/v1/practice";
export const ok = (json) => ({ status: 200, json });

export const SESSION = "sp-e2e-1";
export const SAMPLE = "ls-e2e-1";

export const levels = {
  levels: [
    { level: 1, display_name: "First steps", unlocked: true, passed_count: 2, completed_count: 2, total_count: 6 },
    { level: 2, display_name: "Everyday talk", unlocked: false, passed_count: 0, completed_count: 0, total_count: 6 },
  ],
  unlock_rule: { completions: 3, min_score: 70 },
};

export const sample = {
  sample_id: SAMPLE,
  title: "Announcements at a busy railway station on a Monday morning",
  level: 1,
  audio_duration_s: 2,
  best_score: 50,
  questions: [
    { id: "q1", text: "Which platform does the train leave from?", options: ["Platform 2", "Platform 9"] },
    { id: "q2", text: "Why is the train late?", options: ["A signal fault", "Snow on the line"] },
  ],
};

export const quizResult = {
  score: 100,
  passed: true,
  correct: 2,
  total: 2,
  best_score: 100,
  unlocked_level: 2,
  results: [
    { question_id: "q1", correct: true, selected_option_index: 0 },
    { question_id: "q2", correct: true, selected_option_index: 0 },
  ],
};

export const speechReport = {
  status: "done",
  report: {
    scores: { overall: 78, clarity: 84, expressiveness: 61, pacing: 72, pauses: null, fluency: 88, low_confidence: false },
    feedback: [
      {
        dimension: "expressiveness",
        severity: "warn",
        message: "Your voice stayed level through the story; lift it at the turn.",
        evidence: { quote: "and then everything changed", t0: 3 },
      },
      { dimension: "fluency", severity: "info", message: "Few fillers, and none at the start." },
    ],
    transcript: { text: "My first job was at a bakery, and then everything changed." },
    coaching: { summary: "Pause before the turn in your story, then let your voice rise." },
  },
};

export function reportsReply(date) {
  return {
    speech: [
      { id: SESSION, type: "speech", title: "Your first job", date, duration_min: 0.2, scores: { overall: 78 } },
      { id: "sp-old", type: "speech", title: "A book that stayed with you, and why it still matters to me", date: "2025-11-02T10:00:00Z", duration_min: 2.6, scores: { overall: null } },
    ],
    interview: [
      { id: "iv-old", type: "interview", title: "Product designer", date: "2025-12-01T10:00:00Z", duration_min: 11, scores: { overall: 64 } },
    ],
  };
}

/** Scripts what the hub, the listening drill and the speech screen read of the platform. */
export async function scriptPractice(platform, now) {
  const script = (method, route, replies) => platform.ask({ practice: { method, path: `${P}/${route}`, replies } });
  await script("GET", "activity", [
    ok({
      items: [
        { id: SESSION, activity_type: "speech", title: "Your first job", subtitle: "Impromptu", score: 78, date: now },
        { id: "la-1", activity_type: "listening", title: "Station announcements", subtitle: "Level 1", score: 50, date: now },
      ],
    }),
  ]);
  await script("GET", "reports", [ok(reportsReply(now))]);
  await script("GET", "listening/levels", [ok(levels)]);
  await script("GET", "listening/progress", [ok({ total_available: 12 })]);
  await script("GET", "listening/levels/1/samples", [
    ok({
      samples: [
        { sample_id: "ls-done", sample_index: 1, title: "Weather for the weekend", audio_duration_s: 64, best_score: 83, completed: true },
        { sample_id: SAMPLE, sample_index: 2, title: sample.title, audio_duration_s: 2, best_score: 50, completed: true },
        { sample_id: "ls-next", sample_index: 3, title: "Ordering at a café", audio_duration_s: 38, best_score: null, completed: false },
      ],
    }),
  ]);
  await script("GET", `listening/samples/${SAMPLE}`, [ok(sample)]);
  await script("POST", `listening/samples/${SAMPLE}/submit`, [ok(quizResult)]);
  await script("POST", "speech", [ok({ session_id: SESSION })]);
  await script("GET", `speech/${SESSION}`, [ok({ status: "queued" }), ok(speechReport)]);
  await script("DELETE", `speech/${SESSION}`, [ok({ deleted: true })]);
}

/** The coach screen's rows (speech, listening, reports), for `rowLayoutFaults` of rig.mjs. */
export const practiceRows = (minTitle) => ({
  rows: ".pr-row, .pr-level, .pr-sample, .pr-sbar-row, .pr-feedback-item, .pr-mode-card, .pr-option, .pr-quiz-result, .pr-recorder, .pr-selects, .pr-stopped-actions, .pr-play-controls",
  titles: ".pr-row-title, .pr-level-name, .pr-sample-title",
  minTitle,
});
