// The edits the page makes to one span's segments, as plain functions over lists of
// {label, start, end} in the file's time units. Every edit returns a new list (or null when it
// cannot be made) and keeps the span's first start and last end where they were. A moved edge
// takes along the neighbour it meets, and moves alone beside a gap (only a single file holds
// gaps).

export const SEPARATOR = 'notting';
export const MAX_LABEL = 22;  // what a phoneme index entry holds

// A label that the file (and the phoneme index, for maxBytes 22) keeps as it is; separator is
// the label that closes an excerpt, or '' for a file without excerpts.
export function validLabel(label, maxBytes = MAX_LABEL, separator = SEPARATOR) {
  if (typeof label !== 'string' || label.length === 0 || label === separator) return false;
  if (new TextEncoder().encode(label).length > maxBytes) return false;
  return !/[\s\u0000-\u001f\u007f]/.test(label);
}

function copy(segs) {
  return segs.map((s) => ({label: s.label, start: s.start, end: s.end}));
}

// Moves the boundary between segment i - 1 and segment i to time t (rounded to a whole unit),
// leaving each of the two at least one unit long.
export function moveBoundary(segs, i, t) {
  if (!(i >= 1 && i < segs.length)) return null;
  const lo = segs[i - 1].start + 1;
  const hi = segs[i].end - 1;
  if (lo > hi) return null;
  const at = Math.min(hi, Math.max(lo, Math.round(t)));
  const out = copy(segs);
  out[i - 1].end = at;
  out[i].start = at;
  return out;
}

// Moves the start (side 'start') or the end (side 'end') of segment k to time t (rounded).
// Where the segment meets its neighbour on that side, the two move together (moveBoundary);
// across a gap, which only a file without excerpts holds, the dragged edge moves alone, no
// farther than the neighbour and leaving the segment at least one unit long.
export function moveEdge(segs, k, side, t) {
  const i = side === 'start' ? k : k + 1;  // the boundary between segments i - 1 and i
  if (!(i >= 1 && i < segs.length)) return null;
  if (segs[i - 1].end === segs[i].start) return moveBoundary(segs, i, t);
  const at = Math.round(t);
  const out = copy(segs);
  if (side === 'start') {
    out[k].start = Math.min(segs[k].end - 1, Math.max(segs[k - 1].end, at));
  } else {
    out[k].end = Math.max(segs[k].start + 1, Math.min(segs[k + 1].start, at));
  }
  return out;
}

// The segment that holds time t (its start included), or -1.
export function segmentAt(segs, t) {
  return segs.findIndex((s) => t >= s.start && t < s.end);
}

// Splits the segment that holds t at t (rounded); both halves keep the label.
export function split(segs, t) {
  const at = Math.round(t);
  const i = segs.findIndex((s) => at > s.start && at < s.end);
  if (i < 0) return null;
  const out = copy(segs);
  out.splice(i + 1, 0, {label: segs[i].label, start: at, end: segs[i].end});
  out[i].end = at;
  return out;
}

// Joins segment i with the one after it, under segment i's label.
export function mergeNext(segs, i) {
  if (!(i >= 0 && i + 1 < segs.length)) return null;
  const out = copy(segs);
  out[i].end = out[i + 1].end;
  out.splice(i + 1, 1);
  return out;
}

// Removes segment i; the segment before it (or, for the first, the one after) takes its time.
export function remove(segs, i) {
  if (!(i >= 0 && i < segs.length) || segs.length < 2) return null;
  const out = copy(segs);
  if (i > 0) out[i - 1].end = out[i].end;
  else out[1].start = out[0].start;
  out.splice(i, 1);
  return out;
}

export function rename(segs, i, label, maxBytes = MAX_LABEL, separator = SEPARATOR) {
  if (!(i >= 0 && i < segs.length) || !validLabel(label, maxBytes, separator)) return null;
  const out = copy(segs);
  out[i].label = label;
  return out;
}

// Undo and redo over whole states of one span.
export class History {
  constructor(state) {
    this.past = [];
    this.future = [];
    this.state = state;
  }
  push(state) {
    this.past.push(this.state);
    this.state = state;
    this.future = [];
  }
  undo() {
    if (this.past.length === 0) return false;
    this.future.push(this.state);
    this.state = this.past.pop();
    return true;
  }
  redo() {
    if (this.future.length === 0) return false;
    this.past.push(this.state);
    this.state = this.future.pop();
    return true;
  }
}

// Where a time of the excerpt file lies in the span's audio clip, in seconds, and back (to
// the nearest whole unit): the clip begins at the utterance time clipStart, and the span's
// first segment, at file time first, stands for the utterance time origStart.
export function toSeconds(span, msPerUnit, t) {
  return ((t - span.first + span.origStart - span.clipStart) * msPerUnit) / 1000;
}

export function toUnits(span, msPerUnit, seconds) {
  return Math.round((seconds * 1000) / msPerUnit) + span.clipStart - span.origStart + span.first;
}
