// The user's locale, as dates and times are written in it. A desktop in the C
// or POSIX locale makes the browser engine report "C" as the language, a tag
// the Intl functions refuse with a RangeError; so a locale is passed to them
// only when Intl takes it, and otherwise the engine's own default is used.

/**
 * `tag` as Intl writes it (a POSIX name like "de_DE.UTF-8" read as "de-DE"),
 * or undefined (the engine's default locale) for a tag Intl refuses or none.
 */
export function usableLocale(tag: string | readonly string[] | null | undefined): string | undefined {
  const first = typeof tag === "string" ? tag : tag?.[0];
  if (!first) return undefined;
  const bcp47 = first.replace(/[.@].*$/, "").replace(/_/g, "-");
  try {
    return Intl.getCanonicalLocales(bcp47)[0];
  } catch {
    return undefined;
  }
}

/** The locale of the desktop the page runs on, when Intl takes it. */
export function userLocale(): string | undefined {
  return usableLocale(typeof navigator !== "undefined" ? navigator.language : undefined);
}
