// The guided tour's rules that need no React: its steps, where the text panel
// goes beside the lit element, the veil's cut-out, the arrow and the labels.
import { hotkeyInline } from "./hotkey";
import type { PermissionsStatus } from "./runtime";

export const tourSteps = [
  "shortcut",
  "access",
  "try",
  "feature-working",
  "feature-edit",
  "command",
  "styles",
  "setting-stop",
  "continue",
  "thoughts",
  "practice",
  "meetings",
  "features",
  "recent",
  "settings",
  "menubar",
] as const;

export type TourStep = (typeof tourSteps)[number];

/** Steps shown centred, without an element to light. */
export const centredSteps: ReadonlySet<string> = new Set(["shortcut", "access", "continue", "menubar"]);

export function microphoneOff(p: PermissionsStatus | null): boolean {
  return !!p && (p.microphone === "denied" || p.microphone === "undetermined" || p.microphone === "restricted");
}

export function accessibilityOff(p: PermissionsStatus | null): boolean {
  return !!p && p.accessibility === "denied";
}

/** The tour's steps for the permissions as they are when it opens. */
export function tourStepList(p: PermissionsStatus | null): TourStep[] {
  const mic = microphoneOff(p);
  const ax = accessibilityOff(p);
  return tourSteps.filter((s) => {
    if (s === "access") return mic || ax;
    if (ax && (s === "feature-working" || s === "feature-edit" || s === "menubar")) return false;
    return true;
  });
}

/** The next button's text. */
export function nextButtonText(index: number, count: number, hotkeyNow: string, hotkeyAtOpen: string): string {
  if (index === count - 1) return "Got it";
  if (index === 0 && hotkeyNow === hotkeyAtOpen) return `Keep ${hotkeyInline(hotkeyNow)}`;
  return "Next";
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}
export interface Size {
  width: number;
  height: number;
}
export type Side = "below" | "above" | "center";
export interface PanelPlace {
  top: number;
  left: number;
  side: Side;
  width: number;
  height: number;
}

export const EDGE = 12;
export const TOP_LIMIT = 66;
export const GAP = 100;
export const PAD = 6;
export const MIN_ARROW = 28;
export const RADIUS = 14;

const right = (b: Box) => b.left + b.width;
const bottom = (b: Box) => b.top + b.height;

/** The lit rectangle: the anchor grown by 6 px, clipped to the window; null without one. */
export function litBox(anchor: Box | null, win: Size): Box | null {
  if (!anchor || !(anchor.width > 0) || !(anchor.height > 0)) return null;
  const l = Math.max(0, anchor.left - PAD);
  const t = Math.max(0, anchor.top - PAD);
  const r = Math.min(win.width, right(anchor) + PAD);
  const b = Math.min(win.height, bottom(anchor) + PAD);
  if (r <= l || b <= t) return null;
  return { left: l, top: t, width: r - l, height: b - t };
}

/** Whether the panel fits neither below nor above the box (then the anchor is scrolled to the top). */
export function fitsNeither(lit: Box, win: Size, panelHeight: number): boolean {
  const below = win.height - EDGE - (bottom(lit) + GAP);
  const above = lit.top - GAP - TOP_LIMIT;
  return panelHeight > below && panelHeight > above;
}

/** Where the text panel goes for the lit box (or none), the window and the panel's size. */
export function placeTourText(lit: Box | null, win: Size, panel: Size): PanelPlace {
  const centre = lit ? lit.left + lit.width / 2 : win.width / 2;
  const left = Math.round(Math.max(EDGE, Math.min(centre - panel.width / 2, win.width - EDGE - panel.width)));
  const size = { width: panel.width, height: panel.height };
  if (!lit) {
    return { top: Math.round(Math.max(TOP_LIMIT, (win.height - panel.height) / 2)), left, side: "center", ...size };
  }
  const below = win.height - EDGE - (bottom(lit) + GAP);
  const above = lit.top - GAP - TOP_LIMIT;
  if (panel.height <= below) return { top: Math.round(bottom(lit) + GAP), left, side: "below", ...size };
  if (panel.height <= above) return { top: Math.round(lit.top - GAP - panel.height), left, side: "above", ...size };
  const side: Side = below >= above ? "below" : "above";
  const wanted = side === "below" ? bottom(lit) + GAP : lit.top - GAP - panel.height;
  const top = Math.min(Math.max(wanted, TOP_LIMIT), Math.max(TOP_LIMIT, win.height - EDGE - panel.height));
  return { top: Math.round(top), left, side, ...size };
}

/** Whether the panel's vertical range overlaps the lit box's. */
export function panelOverBox(place: PanelPlace, lit: Box | null): boolean {
  return !!lit && place.top < bottom(lit) && place.top + place.height > lit.top;
}

/** Where "Skip" sits: left only when the lit box reaches into the top-right corner. */
export function skipSide(lit: Box | null, win: Size): "left" | "right" {
  return lit && lit.top < 60 && right(lit) > win.width - 100 ? "left" : "right";
}

const r1 = (n: number) => Math.round(n * 10) / 10;

/** The veil's even-odd clip path: the window minus the lit box with rounded corners. */
export function veilPath(lit: Box | null, win: Size): string {
  const outer = `M0 0H${r1(win.width)}V${r1(win.height)}H0Z`;
  if (!lit) return outer;
  const rad = Math.min(RADIUS, lit.width / 2, lit.height / 2);
  const l = lit.left;
  const t = lit.top;
  const r = right(lit);
  const b = bottom(lit);
  const n = (v: number) => r1(v);
  const arc = (x: number, y: number) => `A${n(rad)} ${n(rad)} 0 0 1 ${n(x)} ${n(y)}`;
  return (
    `${outer}M${n(l + rad)} ${n(t)}H${n(r - rad)}${arc(r, t + rad)}V${n(b - rad)}${arc(r - rad, b)}` +
    `H${n(l + rad)}${arc(l, b - rad)}V${n(t + rad)}${arc(l + rad, t)}Z`
  );
}

export interface Arrow {
  /** The cubic curve from the panel to the element. */
  line: string;
  /** The two strokes of the head, meeting at the end. */
  head: string;
  start: { x: number; y: number };
  end: { x: number; y: number };
}

/** The arrow from the panel to the lit box, or null when there is none. */
export function tourArrow(lit: Box | null, place: PanelPlace): Arrow | null {
  if (!lit || (place.side !== "below" && place.side !== "above")) return null;
  const isBelow = place.side === "below";
  if (isBelow && place.top < bottom(lit)) return null;
  if (!isBelow && place.top + place.height > lit.top) return null;
  const sx = place.left + place.width / 2;
  const sy = isBelow ? place.top - 18 : place.top + place.height + 10;
  const ex = right(lit) - (lit.width < 160 ? 5 : 36);
  const ey = isBelow ? bottom(lit) + 9 : lit.top - 9;
  const dy = ey - sy;
  if (Math.abs(dy) < MIN_ARROW) return null;
  const s = dy > 0 ? 1 : -1;
  const c1x = sx - 3;
  const c1y = sy + s * Math.max(36, 0.75 * Math.abs(dy));
  const c2x = ex - 52;
  const c2y = ey - 27 * s;
  const len = Math.hypot(52, 27);
  const ux = 52 / len;
  const uy = (27 * s) / len;
  const bx = ex - 10 * ux;
  const by = ey - 10 * uy;
  const nx = -uy;
  const ny = ux;
  const p = (x: number, y: number) => `${r1(x)} ${r1(y)}`;
  return {
    line: `M${p(sx, sy)}C${p(c1x, c1y)} ${p(c2x, c2y)} ${p(ex, ey)}`,
    head: `M${p(bx + 5 * nx, by + 5 * ny)}L${p(ex, ey)}L${p(bx - 5 * nx, by - 5 * ny)}`,
    start: { x: r1(sx), y: r1(sy) },
    end: { x: r1(ex), y: r1(ey) },
  };
}

/**
 * A heading split so that its last two words can be kept on one line: the
 * text before them (with its trailing space) and the two words. A heading of
 * fewer than three words is all head. Where balanced wrapping is missing, a
 * long heading then never leaves its last word alone on a line.
 */
export function headingEnd(text: string): { head: string; end: string } {
  const words = [...text.matchAll(/\S+/g)];
  if (words.length < 3) return { head: text, end: "" };
  const from = words[words.length - 2].index ?? 0;
  return { head: text.slice(0, from), end: text.slice(from) };
}
