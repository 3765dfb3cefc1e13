// Runs in the page (both browsers): the guided tour's step as drawn, checked
// against the lit element it points at. A fault is a panel outside the
// window's margins, a step lit or unlit against its kind, a panel over its
// element without its own background, an arrow that misses its element or is
// missing where there is room for one, "Skip" in the lit corner, or a heading
// that wraps with one word alone on its last line.
export function tourGeometry() {
  const faults = [];
  const d = document.querySelector("dialog.tour");
  if (!d) return { step: null, faults: ["no tour"] };
  const step = d.dataset.step;
  const W = window.innerWidth;
  const H = window.innerHeight;
  const p = d.querySelector(".tour-panel").getBoundingClientRect();
  const panel = { top: Math.round(p.top), bottom: Math.round(p.bottom), left: Math.round(p.left), right: Math.round(p.right) };
  const side = ["below", "above", "center"].find((s) => d.querySelector(`.tour-panel--${s}`));
  const centred = ["shortcut", "access", "continue", "menubar"].includes(step);
  const anchor = [...document.querySelectorAll(`[data-tour="${step}"]`)].find((el) => !d.contains(el));
  let lit = null;
  if (anchor) {
    const r = anchor.getBoundingClientRect();
    const l = Math.max(0, r.left - 6), t = Math.max(0, r.top - 6);
    const rr = Math.min(W, r.right + 6), b = Math.min(H, r.bottom + 6);
    if (r.width > 0 && r.height > 0 && rr > l && b > t) lit = { left: l, top: t, right: rr, bottom: b };
  }
  if (p.left < 11 || p.right > W - 11) faults.push(`panel spans ${panel.left}–${panel.right} of ${W}`);
  if (p.top < 65) faults.push(`panel top ${panel.top} above 66`);
  if (p.bottom > H - 11 && p.height <= H - 78) faults.push(`panel bottom ${panel.bottom} below ${H - 12}`);
  const h = d.querySelector(".tour-heading");
  const text = h?.firstChild;
  if (text && text.nodeType === Node.TEXT_NODE) {
    const tops = [];
    const range = document.createRange();
    for (const m of text.data.matchAll(/\S+/g)) {
      range.setStart(text, m.index);
      range.setEnd(text, m.index + m[0].length);
      tops.push(Math.round(range.getBoundingClientRect().top));
    }
    const last = tops.at(-1);
    if (new Set(tops).size > 1 && tops.filter((t) => Math.abs(t - last) < 4).length === 1)
      faults.push(`heading "${text.data}" leaves its last word alone on a line`);
  }
  const clip = getComputedStyle(d.querySelector(".tour-veil")).clipPath || "";
  const holes = (clip.match(/Z/gi) || []).length;
  const arrowEl = d.querySelector(".tour-arrow-line");
  if (centred || !anchor) {
    if (!centred) faults.push("no element to light");
    if (side !== "center") faults.push(`side ${side} for a centred step`);
    if (holes !== 1) faults.push(`veil with ${holes} paths`);
    if (arrowEl) faults.push("an arrow on a centred step");
  } else {
    if (!lit) faults.push("the element has no size in the window");
    if (side === "center") faults.push("a lit step drawn centred");
    if (holes !== 2) faults.push(`veil with ${holes} paths`);
  }
  if (lit) {
    const overlaps = p.top < lit.bottom && p.bottom > lit.top;
    if (overlaps !== !!d.querySelector(".tour-panel--over")) faults.push(`over the element: ${overlaps}, own background: ${!overlaps}`);
    const below = side === "below";
    const sy = below ? p.top - 18 : p.bottom + 10;
    const ey = below ? lit.bottom + 9 : lit.top - 9;
    const wanted = (side === "below" || side === "above") && (below ? p.top >= lit.bottom : p.bottom <= lit.top) && Math.abs(ey - sy) >= 28;
    if (wanted !== !!arrowEl) faults.push(`arrow ${arrowEl ? "drawn" : "missing"} (room ${Math.round(Math.abs(ey - sy))} px)`);
    if (arrowEl) {
      const n = arrowEl.getAttribute("d").match(/-?\d+(\.\d+)?/g).map(Number);
      const [x0, y0] = n;
      const [x1, y1] = n.slice(-2);
      if (x1 < lit.left || x1 > lit.right) faults.push(`arrow ends at x ${x1} outside ${lit.left}–${lit.right}`);
      if (Math.abs(y1 - (below ? lit.bottom : lit.top)) > 10) faults.push(`arrow ends at y ${y1}, the element's edge is at ${below ? lit.bottom : lit.top}`);
      if (x0 < p.left || x0 > p.right) faults.push(`arrow starts at x ${x0} outside the panel`);
      if (Math.abs(y0 - (below ? p.top : p.bottom)) > 20) faults.push(`arrow starts at y ${y0}, away from the panel`);
    }
    const skip = d.querySelector(".tour-skip");
    if (skip) {
      const corner = lit.top < 60 && lit.right > W - 100;
      const s = skip.getBoundingClientRect();
      if (corner !== s.left < W / 2) faults.push(`Skip on the ${s.left < W / 2 ? "left" : "right"}`);
    }
  }
  return {
    step,
    side,
    panel,
    lit: lit && { top: Math.round(lit.top), bottom: Math.round(lit.bottom) },
    arrow: !!arrowEl,
    focused: document.activeElement === d.querySelector(".tour-next"),
    faults,
  };
}
