// The page's edits on one span's segments: every result keeps the segments back to back and
// the span's outer times, and an edit that cannot be made gives null and leaves the input.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import * as edits from '../../web/edits.js';

const span = () => [
  {label: 'h', start: 10, end: 110},
  {label: 'e', start: 110, end: 260},
  {label: 'l', start: 260, end: 360},
];
const brief = (segs) => segs && segs.map((s) => `${s.label}:${s.start}-${s.end}`).join(' ');

test('edits give the segments expected, or null', () => {
  const cases = [
    ['boundary moved and rounded', (s) => edits.moveBoundary(s, 1, 150.4),
     'h:10-150 e:150-260 l:260-360'],
    ['boundary held one unit inside its segments', (s) => edits.moveBoundary(s, 2, 999),
     'h:10-110 e:110-359 l:359-360'],
    ['outer boundary does not move', (s) => edits.moveBoundary(s, 0, 5), null],
    ['split inside a segment', (s) => edits.split(s, 200), 'h:10-110 e:110-200 e:200-260 l:260-360'],
    ['split on a boundary', (s) => edits.split(s, 110), null],
    ['split outside the span', (s) => edits.split(s, 400), null],
    ['merge with the next', (s) => edits.mergeNext(s, 0), 'h:10-260 l:260-360'],
    ['merge the last', (s) => edits.mergeNext(s, 2), null],
    ['delete: the one before takes its time', (s) => edits.remove(s, 1), 'h:10-260 l:260-360'],
    ['delete the first: the next takes it', (s) => edits.remove(s, 0), 'e:10-260 l:260-360'],
    ['delete the only one', (s) => edits.remove([s[0]], 0), null],
    ['rename', (s) => edits.rename(s, 2, 'L'), 'h:10-110 e:110-260 L:260-360'],
    ['rename to the separator', (s) => edits.rename(s, 2, 'notting'), null],
    ['the separator in a file without excerpts', (s) => edits.rename(s, 2, 'notting', 22, ''),
     'h:10-110 e:110-260 notting:260-360'],
    ['rename with a space', (s) => edits.rename(s, 2, 'a b'), null],
    ['rename to 23 bytes', (s) => edits.rename(s, 2, 'x'.repeat(23)), null],
    ['rename to 23 bytes where the file takes more', (s) => edits.rename(s, 2, 'x'.repeat(23), 1000),
     `h:10-110 e:110-260 ${'x'.repeat(23)}:260-360`],
    ['rename to 12 two-byte letters (24 bytes)', (s) => edits.rename(s, 2, 'ä'.repeat(12)), null],
  ];
  for (const [name, edit, want] of cases) {
    const input = span();
    assert.equal(brief(edit(input)), want, name);
    assert.deepEqual(input, span(), `${name}: input unchanged`);
  }
});

test('a dragged edge moves its neighbour only where the two meet', () => {
  // A single file may hold gaps: here between h and e, and between e and l.
  const gapped = () => [
    {label: 'h', start: 10, end: 100},
    {label: 'e', start: 110, end: 250},
    {label: 'l', start: 260, end: 360},
  ];
  const cases = [
    ['meeting segments move together', span, 1, 'start', 150.4, 'h:10-150 e:150-260 l:260-360'],
    ['the same from the other side', span, 0, 'end', 150.4, 'h:10-150 e:150-260 l:260-360'],
    ['a start after a gap moves alone', gapped, 1, 'start', 130, 'h:10-100 e:130-250 l:260-360'],
    ['no farther than the neighbour', gapped, 1, 'start', 40, 'h:10-100 e:100-250 l:260-360'],
    ['an end before a gap moves alone', gapped, 1, 'end', 255.2, 'h:10-100 e:110-255 l:260-360'],
    ['no farther than the neighbour', gapped, 1, 'end', 999, 'h:10-100 e:110-260 l:260-360'],
    ['a segment keeps one unit', gapped, 1, 'end', 0, 'h:10-100 e:110-111 l:260-360'],
    ['the outer edges of the span stay', gapped, 0, 'start', 0, null],
    ['the outer edges of the span stay', gapped, 2, 'end', 400, null],
  ];
  for (const [name, make, k, side, t, want] of cases) {
    const input = make();
    assert.equal(brief(edits.moveEdge(input, k, side, t)), want, name);
    assert.deepEqual(input, make(), `${name}: input unchanged`);
  }
});

test('undo and redo walk the states; a new edit drops the redo', () => {
  const h = new edits.History('a');
  h.push('b');
  h.push('c');
  assert.ok(h.undo() && h.undo() && !h.undo());
  assert.equal(h.state, 'a');
  assert.ok(h.redo());
  h.push('d');
  assert.ok(!h.redo());
  assert.equal(h.state, 'd');
  assert.ok(h.undo() && h.state === 'b');
});

test('file times and clip seconds map both ways to whole units', () => {
  const info = {first: 370, origStart: 150, clipStart: 0};
  assert.equal(edits.toSeconds(info, 1, 370), 0.15);
  assert.equal(edits.toUnits(info, 1, 0.15), 370);
  assert.equal(edits.toUnits(info, 10, 0.1549), 370 + 15 - 150 + 0);
  for (let t = 370; t < 930; t += 37) assert.equal(edits.toUnits(info, 3, edits.toSeconds(info, 3, t)), t);
});
