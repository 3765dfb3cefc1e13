// The Features page's cards and the little "how it works" sequence on its
// first card.

/** Where a card's try link leads: a section of Settings, or another page of the playground. */
export type FeatureTry = { label: string; settings: string } | { label: string; mode: string };

/** A piece of a card's text: words, or a shortcut shown as key caps. */
export type FeaturePiece = string | { keys: string };

export interface FeatureShortcuts {
  hotkey: string;
  polishHotkey: string;
  summarizeHotkey: string;
}

export interface FeatureCard {
  id: string;
  icon: string;
  title: string;
  text: (keys: FeatureShortcuts) => FeaturePiece[];
  try?: FeatureTry;
}

const selectedText = (shortcut: string, button: string, after: string): FeaturePiece[] =>
  shortcut
    ? ["Select text in any app and press ", { keys: shortcut }, `, or click ${button} beside it. ${after}`]
    : [`Select text in any app and click ${button} beside it. ${after}`];

export const featureCards: FeatureCard[] = [
  {
    id: "working",
    icon: "laptop",
    title: "Keep working while you talk",
    text: () => [
      "Start dictating, then click anywhere or keep reading. Tovira types where you started and brings you back, or where you are when you stop, as you choose.",
    ],
    try: { label: "Choose where your words go", settings: "dictation" },
  },
  {
    id: "stop",
    icon: "stop",
    title: "Choose when dictation stops",
    text: (k) => [
      "Tovira can stop when you pause, or wait until you press ",
      { keys: k.hotkey },
      " again. That helps with long pauses to think, or a noisy room.",
    ],
    try: { label: "Choose it in Dictate", mode: "dictate" },
  },
  {
    id: "continue",
    icon: "clock",
    title: "Pick up where you left off",
    text: () => [
      "Stopped too soon? Dictate again at the same spot within 15 minutes, and Tovira joins both into one passage.",
    ],
    try: { label: "Turn it on or off in Settings", settings: "dictation" },
  },
  {
    id: "languages",
    icon: "globe",
    title: "99 languages",
    text: () => ["Pick the languages you speak from all 99 the speech model knows."],
    try: { label: "Choose them in Settings", settings: "dictation" },
  },
  {
    id: "mixed",
    icon: "chat",
    title: "Mix languages as you talk",
    text: () => [
      "Every word stays in the language you said it in. Or choose Auto-translate, and Tovira writes it all in one language.",
    ],
    try: { label: "Choose Auto-translate in Settings", settings: "dictation" },
  },
  {
    id: "preview",
    icon: "eye",
    title: "See your words as you speak",
    text: () => ["Your words appear in the floating pill while you talk. The eye on the pill turns it off."],
  },
  {
    id: "dictionary",
    icon: "book",
    title: "Correct it once",
    text: () => [
      "Fix a word once, and Tovira spells it your way in every dictation after. Add names and terms ahead of time, too.",
    ],
    try: { label: "Open your dictionary", settings: "dictionary" },
  },
  {
    id: "polish",
    icon: "sparkle",
    title: "Polish what you selected",
    text: (k) =>
      selectedText(k.polishHotkey, "the sparkle", "Tovira fixes the grammar and flow without changing what it says."),
    try: { label: "Change the shortcut", settings: "advanced" },
  },
  {
    id: "summarize",
    icon: "lines",
    title: "Summarize what you selected",
    text: (k) =>
      selectedText(
        k.summarizeHotkey,
        "Summarize",
        "Tovira shows a short summary to copy, or to put in place of the selection.",
      ),
    try: { label: "Change the shortcut", settings: "advanced" },
  },
  {
    id: "email",
    icon: "mail",
    title: "Write an email by voice",
    text: () => [
      "Ask for an email or a message, in any app. The draft is written where your cursor is. Nothing is sent.",
    ],
    try: { label: "Try it in Command", mode: "command" },
  },
  {
    id: "devices",
    icon: "device",
    title: "On every device",
    text: () => ["Your settings and dictionary follow your account to your other devices."],
  },
];

/** The pause between two steps of the sequence. */
export const SEQ_STEP_MS = 1400;

export interface SequenceStep {
  app: string;
  text: string;
  /** What the step shows before it is reached, when that differs. */
  before?: string;
  caption: string;
}

export const sequenceSteps: SequenceStep[] = [
  { app: "Your starting page", text: "Listening…", caption: "Start dictating" },
  { app: "Another app", text: "You keep dictating.", caption: "Click anywhere. Keep reading." },
  {
    app: "Your starting page",
    text: "Let’s move the launch to Tuesday.",
    before: "Your cursor is still here.",
    caption: "Tovira returns here to type",
  },
];

/** How step `i` (from 0) looks while step `now` is the current one. */
export function sequenceStepState(i: number, now: number): "done" | "now" | "later" {
  return i < now ? "done" : i === now ? "now" : "later";
}

/** The text step `i` shows while step `now` is the current one. */
export function sequenceStepText(i: number, now: number): string {
  const s = sequenceSteps[i];
  return i > now && s.before !== undefined ? s.before : s.text;
}
