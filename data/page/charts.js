// Small charts drawn as inline SVG: counts a person would rather see than read. Each chart
// carries a text equivalent (role="img" with a label, and <title> on its marks), takes its
// colours from the style sheet through classes, and scales with its container.

import { h, s } from './dom.js?v=__BUILD__';

// One horizontal bar split into segments: [{value, cls, label}], drawn against `max`.
// Used for keeps and misses of a rule, and for the outcomes of a reflection.
export function segmentBar(segments, { max, label, height = 10 } = {}) {
  const total = segments.reduce((sum, seg) => sum + Math.max(0, Number(seg.value) || 0), 0);
  const scale = Math.max(total, Number(max) || 0, 1);
  const svg = s('svg', {
    class: 'chart chart-bar',
    viewBox: `0 0 100 ${height}`,
    preserveAspectRatio: 'none',
    role: 'img',
    'aria-label': label || segments.map((seg) => `${seg.value} ${seg.label}`).join(', '),
    height,
  });
  svg.appendChild(s('rect', { class: 'chart-track', x: 0, y: 0, width: 100, height, rx: 0 }));
  let x = 0;
  for (const seg of segments) {
    const value = Math.max(0, Number(seg.value) || 0);
    if (!value) continue;
    const w = (value / scale) * 100;
    svg.appendChild(
      s('rect', { class: `chart-seg ${seg.cls || ''}`, x: x.toFixed(3), y: 0, width: w.toFixed(3), height }, s('title', null, `${value} ${seg.label}`)),
    );
    x += w;
  }
  return svg;
}

// A legend for segment bars: colour swatch, label and number.
export function legend(items) {
  return h(
    'ul',
    { class: 'legend' },
    items.map((item) =>
      h(
        'li',
        null,
        h('span', { class: `swatch ${item.cls || ''}`, 'aria-hidden': 'true' }),
        h('span', { class: 'legend-label' }, item.label),
        item.value !== undefined ? h('span', { class: 'legend-value' }, String(item.value)) : null,
      ),
    ),
  );
}

// Turns of one session on a line: where a trait happened before it was realized, the point at
// which it was realized, and where it happened again after. `total` is the number of turns.
export function turnTimeline({ total, boundary, before = [], after = [], kind = 'trait', label }) {
  const last = Math.max(1, (Number(total) || 1) - 1);
  const X = (turn) => 1 + (Math.min(Math.max(0, Number(turn) || 0), last) / last) * 98;
  const height = 26;
  const svg = s('svg', {
    class: 'chart chart-timeline',
    viewBox: `0 0 100 ${height}`,
    preserveAspectRatio: 'none',
    role: 'img',
    height,
    'aria-label':
      label ||
      `${kind === 'lesson' ? 'Taught' : 'Realized'} after turn ${boundary} of ${total}; ` +
        `${before.length} before, ${after.length} after.`,
  });
  const b = X(boundary);
  svg.appendChild(s('rect', { class: 'tl-after-zone', x: b.toFixed(3), y: 3, width: (99 - b).toFixed(3), height: height - 6 }));
  svg.appendChild(s('line', { class: 'tl-axis', x1: 1, y1: height / 2, x2: 99, y2: height / 2, 'vector-effect': 'non-scaling-stroke' }));
  svg.appendChild(
    s(
      'line',
      { class: 'tl-boundary', x1: b.toFixed(3), y1: 1, x2: b.toFixed(3), y2: height - 1, 'vector-effect': 'non-scaling-stroke' },
      s('title', null, `${kind === 'lesson' ? 'taught at' : 'realized after'} turn ${boundary}`),
    ),
  );
  for (const turn of before) {
    const x = X(turn).toFixed(3);
    svg.appendChild(
      s('line', { class: 'tl-mark tl-before', x1: x, y1: 6, x2: x, y2: height - 6, 'vector-effect': 'non-scaling-stroke' }, s('title', null, `turn ${turn}`)),
    );
  }
  for (const turn of after) {
    const x = X(turn).toFixed(3);
    svg.appendChild(
      s(
        'line',
        { class: 'tl-mark tl-again', x1: x, y1: 4, x2: x, y2: height - 4, 'vector-effect': 'non-scaling-stroke' },
        s('title', null, `${kind === 'lesson' ? 'broken at' : 'again at'} turn ${turn}`),
      ),
    );
  }
  return svg;
}
