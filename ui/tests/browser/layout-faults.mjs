// A check that runs inside a page (hand it to page.evaluate): what of the page's layout breaks its window.

/**
 * Everything on the page that breaks the window's layout, as readable lines: the page or a part of it scrolling
 * sideways (the heat map's own strip may: it is made to), a text running out of the box it is laid out in (a
 * box that cuts it with an ellipsis or a line clamp does so by rule), an element sticking out of its parent, and
 * a row of statistic cards whose figures are not level.
 */
export function layoutFaults() {
  const faults = [];
  const name = (el) => {
    const text = (el.textContent ?? "").trim().replace(/\s+/g, " ").slice(0, 50);
    const cls = typeof el.className === "string" ? el.className.split(/\s+/).slice(0, 3).join(".") : "";
    return `<${el.tagName.toLowerCase()}${cls ? ` .${cls}` : ""}> "${text}"`;
  };
  const sideways = (el) => el.closest("[data-scrolls-sideways]") !== null;
  const shown = (r) => r.width > 0 || r.height > 0;

  const root = document.documentElement;
  if (root.scrollWidth > root.clientWidth) faults.push(`the page scrolls sideways: ${root.scrollWidth} > ${root.clientWidth}`);
  for (const el of document.body.querySelectorAll("*")) {
    const style = getComputedStyle(el);
    if (["auto", "scroll"].includes(style.overflowX) && el.scrollWidth > el.clientWidth + 1 && !sideways(el)) {
      faults.push(`scrolls sideways (${el.scrollWidth} > ${el.clientWidth}): ${name(el)}`);
    }
    // An element in the flow that sticks out of its parent at the side.
    const parent = el.parentElement;
    if (!parent || parent === document.body || sideways(el) || el.closest("svg")) continue;
    // Inline runs are the text check's matter: a box that cuts them with an ellipsis may hold them past its edge.
    if (["absolute", "fixed"].includes(style.position) || ["contents", "inline"].includes(style.display)) continue;
    const r = el.getBoundingClientRect();
    const p = parent.getBoundingClientRect();
    if (shown(r) && shown(p) && (r.left < p.left - 0.5 || r.right > p.right + 0.5)) {
      faults.push(`sticks out of its parent by ${Math.max(p.left - r.left, r.right - p.right).toFixed(1)} px: ${name(el)}`);
    }
  }

  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (!parent || node.textContent.trim() === "" || parent.closest("svg, option, script, style") || sideways(parent)) continue;
    let box = parent;
    while (["inline", "contents"].includes(getComputedStyle(box).display) && box.parentElement) box = box.parentElement;
    const style = getComputedStyle(box);
    const cutByRule = style.overflowX !== "visible" && (style.textOverflow === "ellipsis" || style.webkitLineClamp !== "none");
    if (cutByRule) continue;
    const b = box.getBoundingClientRect();
    if (!shown(b)) continue;
    const size = parseFloat(style.fontSize);
    // Word by word: a blank is never drawn, and one kept by pre-wrap may hang past the line's end by rule.
    const range = document.createRange();
    for (const word of node.textContent.matchAll(/\S+/g)) {
      range.setStart(node, word.index);
      range.setEnd(node, word.index + word[0].length);
      const escaped = [...range.getClientRects()].some(
        (r) =>
          r.width > 0 &&
          (r.left < b.left - 0.5 ||
            r.right > b.right + 0.5 ||
            // An inline box can be a little taller than a tight line: only a clear vertical escape counts.
            r.top < b.top - size / 4 ||
            r.bottom > b.bottom + size / 4),
      );
      if (escaped) {
        faults.push(`text leaves its box: "${word[0].slice(0, 40)}" in ${name(box)}`);
        break;
      }
    }
  }

  // Statistic cards side by side keep their figures level.
  const rows = new Map();
  for (const card of document.querySelectorAll("[data-stat-card]")) {
    const top = Math.round(card.getBoundingClientRect().top);
    rows.set(top, [...(rows.get(top) ?? []), card.children[1].getBoundingClientRect().top]);
  }
  for (const [top, values] of rows) {
    if (Math.max(...values) - Math.min(...values) > 0.5) faults.push(`figures of the card row at y=${top} are not level: ${values.join(", ")}`);
  }
  return faults;
}
