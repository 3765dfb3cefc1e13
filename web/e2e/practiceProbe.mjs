// What the Practice coach's browser tests share: the fake platform's practice
// replies for the hub and the drills, and the coach's layout probe.

export const P = "/v1/practice";

/** 24 words at 120 a minute: a 12-second passage, every word on pace. */
export const passage = Array.from({ length: 24 }, (_, i) => ({
  word: ["Good", "morning", "everyone,", "thank", "you", "for", "coming"][i % 7],
  start: i * 0.5,
  end: (i + 1) * 0.5,
  type: "word",
}));

export async function scriptHub(platform, now = new Date()) {
  const yesterday = new Date(now.getTime() - 86_400_000).toISOString();
  const replies = {
    activity: {
      items: [
        { id: "sp1", activity_type: "speech", title: "Why I moved to Lisbon", subtitle: "", score: 78, date: yesterday },
        { id: "ls1", activity_type: "listening", title: "Announcements at a busy railway station", subtitle: "", score: 67, date: yesterday },
      ],
    },
    reports: {
      speech: [
        {
          id: "sp1",
          type: "speech",
          title: "Why I moved to Lisbon",
          date: yesterday,
          duration_min: 1,
          scores: { overall: 78, clarity: 80, expressiveness: 75, pacing: 52, pauses: 70, fluency: 81 },
          content_score: 70,
        },
      ],
      interview: [],
    },
    "listening/levels": {
      levels: [
        { level: 1, display_name: "First steps", unlocked: true, passed_count: 2, completed_count: 2, total_count: 6 },
        { level: 2, display_name: "Everyday", unlocked: false, passed_count: 0, completed_count: 0, total_count: 6 },
      ],
      unlock_rule: { completions: 3, min_score: 70 },
    },
    content: { items: [{ id: "morning", title: "A morning welcome" }, { id: "thanks", title: "Thanks to the team" }] },
    "drills/pace-word-highlight": { words: passage },
    "drills/pace-karaoke": { words: passage },
  };
  for (const [p, json] of Object.entries(replies))
    await platform.ask({ practice: { method: "GET", path: `${P}/${p}`, replies: [{ status: 200, json }] } });
  await platform.ask({ practice: { method: "GET", path: `${P}/fillers`, replies: [{ status: 200, json: { en: ["basically"], hi: [] } }] } });
}

/** Runs in the page: layout faults of the coach at the window's width (cards past the window, text cut by its box). */
export function coachLayoutFaults() {
  const faults = [];
  const width = document.documentElement.clientWidth;
  if (document.documentElement.scrollWidth > width + 1) faults.push(`the page scrolls sideways: ${document.documentElement.scrollWidth} > ${width}`);
  const cards = [...document.querySelectorAll(".pr .pr-card, .pr .pr-stat, .pr .pr-bar, .pr .pr-transport, .pr .pr-filler-row")].filter(
    (c) => c.getClientRects().length > 0,
  );
  for (const card of cards) {
    const name = card.textContent.trim().slice(0, 40);
    const box = card.getBoundingClientRect();
    if (box.left < -1 || box.right > width + 1) faults.push(`${name}: spans ${Math.round(box.left)}–${Math.round(box.right)} of ${width}`);
    if (card.scrollWidth > card.clientWidth + 1) faults.push(`${name}: content ${card.scrollWidth} wide in ${card.clientWidth}`);
    for (const part of card.querySelectorAll("*")) {
      const r = part.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || getComputedStyle(part).position === "absolute") continue;
      if (r.left < box.left - 1 || r.right > box.right + 1) {
        faults.push(`${name}: a ${part.tagName.toLowerCase()}.${part.className} reaches past its card`);
        break;
      }
    }
  }
  return [faults, cards.length];
}

