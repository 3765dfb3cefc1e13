// The icon table: a few strokes each on a 24-unit grid, drawn with the
// current text colour.
import type { ReactElement } from "react";
import "./base.css";

const P = (d: string) => <path d={d} />;
const C = (cx: number, cy: number, r: number) => <circle cx={cx} cy={cy} r={r} />;

export const icons: Record<string, ReactElement> = {
  cloud: P("M7 18h10a4 4 0 0 0 .6-7.96A6 6 0 0 0 6.2 9.1 4.5 4.5 0 0 0 7 18z"),
  chevron: P("m9 6 6 6-6 6"),
  gear: (
    <>
      {C(12, 12, 3)}
      {P("M12 3v3M12 18v3M3 12h3M18 12h3M5.6 5.6l2.1 2.1M16.3 16.3l2.1 2.1M5.6 18.4l2.1-2.1M16.3 7.7l2.1-2.1")}
    </>
  ),
  lines: P("M4 7h16M4 12h16M4 17h10"),
  mic: (
    <>
      <rect x="9" y="3" width="6" height="11" rx="3" />
      {P("M6 11a6 6 0 0 0 12 0M12 17v4")}
    </>
  ),
  wand: P("M4 20 15 9M17 3v4M15 5h4M20 10v3M18.5 11.5h3"),
  pencil: P("M4 20l1-4L16 5l3 3L8 19zM14 7l3 3"),
  briefcase: (
    <>
      <rect x="3" y="7" width="18" height="13" rx="2" />
      {P("M9 7V5h6v2M3 13h18")}
    </>
  ),
  book: P("M5 4h11a2 2 0 0 1 2 2v14H7a2 2 0 0 1-2-2zM5 18a2 2 0 0 1 2-2h11M9 4v6l2-1.5L13 10V4"),
  globe: (
    <>
      {C(12, 12, 9)}
      <ellipse cx="12" cy="12" rx="4" ry="9" />
      {P("M3 12h18")}
    </>
  ),
  sparkle: P("M10 3l1.8 5.2L17 10l-5.2 1.8L10 17l-1.8-5.2L3 10l5.2-1.8zM18 15l.8 2.2L21 18l-2.2.8L18 21l-.8-2.2L15 18l2.2-.8z"),
  shield: P("M12 3 5 6v6c0 4.5 3 7.5 7 9 4-1.5 7-4.5 7-9V6z"),
  person: (
    <>
      {C(12, 8, 4)}
      {P("M4 21a8 8 0 0 1 16 0")}
    </>
  ),
  trash: P("M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6"),
  lock: (
    <>
      <rect x="5" y="11" width="14" height="10" rx="2" />
      {P("M8 11V8a4 4 0 0 1 8 0v3")}
    </>
  ),
  volume: P("M4 9h4l5-4v14l-5-4H4zM16 9a4 4 0 0 1 0 6"),
  sliders: (
    <>
      {P("M4 8h16M4 16h16")}
      {C(9, 8, 2)}
      {C(15, 16, 2)}
    </>
  ),
  folder: P("M3 6a1 1 0 0 1 1-1h5l2 2h9a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z"),
  keyboard: (
    <>
      <rect x="3" y="6" width="18" height="12" rx="2" />
      {P("M7 10h.01M12 10h.01M17 10h.01M8 14h8")}
    </>
  ),
  laptop: (
    <>
      <rect x="5" y="5" width="14" height="10" rx="1" />
      {P("M3 19h18")}
    </>
  ),
  download: P("M12 4v11M7 10l5 5 5-5M5 20h14"),
  sun: (
    <>
      {C(12, 12, 4)}
      {P("M12 2v2M12 20v2M2 12h2M20 12h2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4")}
    </>
  ),
  check: (
    <>
      {C(12, 12, 9)}
      {P("m8 12 3 3 5-6")}
    </>
  ),
  moon: P("M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5z"),
  tick: P("m5 12 5 5 9-10"),
  power: P("M12 3v9M7 6.5a7 7 0 1 0 10 0"),
  stop: <rect x="8" y="8" width="8" height="8" rx="1.5" />,
  link: P("M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"),
  select: P("M4 7h10M4 12h10M4 17h7M19 5v14M17 5h4M17 19h4"),
  clock: (
    <>
      {C(12, 12, 9)}
      {P("M12 7v5l3.5 2")}
    </>
  ),
  chat: P("M4 5h16v11H9l-5 4z"),
  eye: (
    <>
      {P("M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z")}
      {C(12, 12, 3)}
    </>
  ),
  mail: (
    <>
      <rect x="3" y="5" width="18" height="14" rx="2" />
      {P("m3 7 9 6 9-6")}
    </>
  ),
  help: (
    <>
      {C(12, 12, 9)}
      {P("M9.5 9a2.5 2.5 0 1 1 3.5 2.3c-.6.3-1 .9-1 1.7M12 17h.01")}
    </>
  ),
  minus: P("M6 12h12"),
  device: (
    <>
      <rect x="7" y="3" width="10" height="18" rx="2" />
      {P("M11 18h2")}
    </>
  ),
  plus: P("M12 5v14M5 12h14"),
  key: (
    <>
      {C(8, 16, 4)}
      {P("M11 13 20 4M17 7l2 2")}
    </>
  ),
  close: P("M7 7l10 10M17 7 7 17"),
};

export function Icon({ name, size = 16, strokeWidth = 1.7 }: { name: string; size?: number; strokeWidth?: number }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={strokeWidth}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {icons[name] ?? null}
    </svg>
  );
}
