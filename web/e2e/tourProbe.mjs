// Runs in the page (both browsers): the guided tour's step as drawn, checked
// against the lit element it points at. A fault is a panel outside the
// window's margins, a step lit or unlit against its kind, a panel over its
// element without its own background, an arrow that misses its element or is
// missing where there is room for one, "Skip" in the lit corner, a heading
// that wraps with one word alone on its last line, a demo's picture drawn
// over the words that go with it, or a text of the step that cannot be read
// on its own over the page behind the veil.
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
  if (h) {
    // Each word's top, measured with a Range over the word in whichever text node holds it.
    const tops = [];
    const range = document.createRange();
    const walker = document.createTreeWalker(h, NodeFilter.SHOW_TEXT);
    for (let text = walker.nextNode(); text; text = walker.nextNode()) {
      for (const m of text.data.matchAll(/\S+/g)) {
        range.setStart(text, m.index);
        range.setEnd(text, m.index + m[0].length);
        tops.push(Math.round(range.getBoundingClientRect().top));
      }
    }
    const last = tops.at(-1);
    if (new Set(tops).size > 1 && tops.filter((t) => Math.abs(t - last) < 4).length === 1)
      faults.push(`heading "${h.textContent}" leaves its last word alone on a line`);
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
  faults.push(...demoOverlaps(d), ...unreadableTexts(d, lit));
  return {
    step,
    side,
    panel,
    lit: lit && { top: Math.round(lit.top), bottom: Math.round(lit.bottom) },
    arrow: !!arrowEl,
    arrowPath: arrowEl?.getAttribute("d") ?? null,
    focused: document.activeElement === d.querySelector(".tour-next"),
    faults,
  };

  // The helpers are nested in the function the page runs: WebKit's run sends
  // the function's source without the module around it.

  // A demo's picture parts (its mock windows, the person, the speech bubble,
  // the key caps, the listening pill) may not cover the words that go with it:
  // the demo's caption and step list, and the step's heading, line, control,
  // buttons and dots. Parts that are not drawn (hidden, or at opacity 0) do not
  // count; boxes are the elements' border boxes, transforms included.
  function demoOverlaps(d) {
    const faults = [];
    const demo = d.querySelector(".ma-root");
    if (!demo) return faults;
    const drawn = (el) => {
      const r = el.getBoundingClientRect();
      if (!(r.width > 0 && r.height > 0)) return false;
      for (let e = el; e && e !== d; e = e.parentElement) {
        const cs = getComputedStyle(e);
        if (cs.display === "none" || cs.visibility === "hidden" || parseFloat(cs.opacity) === 0) return false;
      }
      return true;
    };
    const meet = (a, b) => a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1;
    const name = (el) => (el.className.baseVal ?? el.className).split(" ").find((c) => c.startsWith("ma-") || c.startsWith("tour-")) ?? el.tagName;
    const words = [
      ...demo.querySelectorAll(".ma-caption-text, .ma-summary li"),
      ...d.querySelectorAll(".tour-heading, .tour-line, .tour-control, .tour-buttons button, .tour-dots, .tour-note"),
    ].filter((el) => drawn(el) && (el.textContent.trim() || el.matches(".tour-dots")));
    for (const part of demo.querySelectorAll(".ma-window, .ma-person, .ma-bubble, .ma-keys, .ma-pill")) {
      if (!drawn(part)) continue;
      const a = part.getBoundingClientRect();
      for (const w of words) {
        if (meet(a, w.getBoundingClientRect())) faults.push(`the demo's ${name(part)} covers ${name(w)} "${w.textContent.trim().slice(0, 30)}"`);
      }
    }
    return faults;
  }

  // Every text of the step (in the panel, and "Skip") must read on its own,
  // whatever Home shows behind it. Method, from computed styles only: the
  // colours under a text are the tour's own layers (the veil with whatever is
  // drawn inside it that covers the text's whole box, unless the text reaches
  // into the lit hole; then every ancestor's background up to the dialog; each
  // element's opacity applied to its whole group) composited
  // over the two extremes of the page, white and black. Then
  //  - the text's colour composited the same way must have a contrast ratio of
  //    at least 4.5:1 against that background, over both extremes; and
  //  - the two backgrounds must be within 1.1:1 of each other, so that
  //    nothing of the page behind (Home's headings, say) can be made out: the
  //    layers let through at most about a twentieth of the page.
  // Colours are read back through a 1 px canvas, so any CSS colour syntax works
  // (rounded to 8 bits). The veil's 2 px blur is not counted; it only blurs the
  // page further.
  function unreadableTexts(d, lit) {
    const faults = [];
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const cx = canvas.getContext("2d", { willReadFrequently: true });
    // Premultiplied [r, g, b, a] in 0..1.
    const colour = (css) => {
      cx.clearRect(0, 0, 1, 1);
      cx.fillStyle = "rgba(0, 0, 0, 0)";
      cx.fillStyle = css;
      cx.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = cx.getImageData(0, 0, 1, 1).data;
      return [(r / 255) * (a / 255), (g / 255) * (a / 255), (b / 255) * (a / 255), a / 255];
    };
    const over = (top, under) => top.map((v, i) => v + (1 - top[3]) * under[i]);
    const times = (c, k) => c.map((v) => v * k);
    const luminance = (c) => {
      const lin = (v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
    };
    const ratio = (a, b) => {
      const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    const veilEl = d.querySelector(".tour-veil");
    // The veil's layers under a box: its own background, then its parts that cover the box.
    const veilOver = (r) => {
      if (!veilEl) return [0, 0, 0, 0];
      const cs = getComputedStyle(veilEl);
      let layer = colour(cs.backgroundColor);
      for (const part of veilEl.querySelectorAll("*")) {
        const b = part.getBoundingClientRect();
        if (b.left > r.left || b.right < r.right || b.top > r.top || b.bottom < r.bottom) continue;
        const pcs = getComputedStyle(part);
        layer = over(times(colour(pcs.backgroundColor), parseFloat(pcs.opacity)), layer);
      }
      return times(layer, parseFloat(cs.opacity));
    };
    const inHole = (r) => lit && r.left < lit.right && r.right > lit.left && r.top < lit.bottom && r.bottom > lit.top;
    const texts = [...d.querySelectorAll(".tour-panel *, .tour-skip")].filter((el) => {
      if (el.closest(".ma-window")) return false; // the demo's mock windows are a picture, on their own paper
      if (![...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.data.trim())) return false;
      const r = el.getBoundingClientRect();
      if (!(r.width > 0 && r.height > 0)) return false;
      if (getComputedStyle(el).visibility === "hidden") return false;
      // Not drawn at all, or a part of a demo's moving picture caught while it fades.
      let seen = 1;
      for (let e = el; e && e !== d; e = e.parentElement) seen *= parseFloat(getComputedStyle(e).opacity);
      return el.closest(".ma-root") ? seen > 0.99 : seen > 0;
    });
    for (const el of texts) {
      let back = [0, 0, 0, 0];
      let ink = colour(getComputedStyle(el).color);
      for (let e = el; e; e = e === d ? null : e.parentElement) {
        const cs = getComputedStyle(e);
        const bg = colour(cs.backgroundColor);
        const op = parseFloat(cs.opacity);
        back = times(over(back, bg), op);
        ink = times(over(ink, bg), op);
      }
      const label = `"${el.textContent.trim().slice(0, 30)}"`;
      const r = el.getBoundingClientRect();
      const pages = [[1, 1, 1, 1], [0, 0, 0, 1]].map((page) => (inHole(r) ? page : over(veilOver(r), page)));
      const behind = pages.map((page) => over(back, page));
      const drawn = pages.map((page) => over(ink, page));
      const worst = Math.min(ratio(drawn[0], behind[0]), ratio(drawn[1], behind[1]));
      if (worst < 4.5) faults.push(`${label} has a contrast of ${worst.toFixed(2)}:1`);
      const through = ratio(behind[0], behind[1]);
      if (through > 1.1) faults.push(`the page shows through behind ${label} (${through.toFixed(2)}:1)`);
    }
    return faults;
  }
}
