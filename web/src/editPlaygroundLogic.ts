// The Edit page's sample: a short note whose middle sentence the user selects
// and changes by voice.

export const EDIT_BEFORE = "Thanks for the update on the launch. ";
export const EDIT_TARGET =
  "I think we should probably consider moving the date to Tuesday, mainly because QA mentioned that they would really appreciate having one more day to finish their testing.";
export const EDIT_AFTER = " Let me know what you think.";
export const EDIT_SAMPLE = EDIT_BEFORE + EDIT_TARGET + EDIT_AFTER;

/** Where the sentence to change lies in `text` (UTF-16 units, as a field counts), or null once it is gone. */
export function editTargetRange(text: string): [number, number] | null {
  const at = text.indexOf(EDIT_TARGET);
  return at < 0 ? null : [at, at + EDIT_TARGET.length];
}
