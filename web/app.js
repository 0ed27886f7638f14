// labview's page: the excerpt list, one span at a time with its waveform, spectrogram and
// segments, the edits, and the save. The edits themselves live in edits.js.
import WaveSurfer from 'wavesurfer';
import RegionsPlugin from 'wavesurfer/regions';
import SpectrogramPlugin from 'wavesurfer/spectrogram';
import * as edits from 'labview/edits';

const token = new URLSearchParams(location.search).get('token') || '';
const withToken = (path) => `${path}?token=${encodeURIComponent(token)}`;
const $ = (id) => document.getElementById(id);

let session = null;
let spans = [];      // per span: {info, history, saved}
let current = -1;    // the span shown
let selected = 0;    // its selected segment
let cursor = null;   // the cursor, in file time units
let ws = null;
let regions = null;
let hasAudio = false;

function say(text, isError = false) {
  $('message').textContent = text;
  $('message').className = isError ? 'error' : '';
}

const segs = () => spans[current].history.state;
const sec = (t) => edits.toSeconds(spans[current].info, session.msPerUnit, t);
const units = (s) => edits.toUnits(spans[current].info, session.msPerUnit, s);
const ms = (t) => `${Math.round(t * session.msPerUnit)}`;
// A file time as the time in the utterance, in milliseconds.
const utteranceMs = (t) => ms(t - spans[current].info.first + spans[current].info.origStart);
const edited = (s) => JSON.stringify(s.history.state) !== JSON.stringify(s.saved);

function showDirty() {
  const n = spans.filter(edited).length;
  $('dirty').textContent = n ? `${n} excerpt${n > 1 ? 's' : ''} not saved` : '';
  document.querySelectorAll('#excerpts li').forEach((li, i) => {
    li.classList.toggle('edited', edited(spans[i]));
    li.classList.toggle('current', i === current);
  });
}

function drawSegments() {
  const list = segs();
  selected = Math.min(selected, list.length - 1);
  if (regions) {
    regions.clearRegions();
    list.forEach((s, k) => {
      regions.addRegion({
        id: `seg-${k}`,
        start: sec(s.start),
        end: sec(s.end),
        content: s.label,
        color: k === selected ? 'rgba(255, 196, 0, 0.30)'
                              : k % 2 ? 'rgba(45, 64, 89, 0.12)' : 'rgba(45, 64, 89, 0.22)',
        drag: false,
        resize: true,
        resizeStart: k > 0,
        resizeEnd: k < list.length - 1,
      });
    });
  }
  const body = $('segments').querySelector('tbody');
  body.replaceChildren();
  list.forEach((s, k) => {
    const row = document.createElement('tr');
    row.className = k === selected ? 'selected' : '';
    for (const v of [k + 1, s.label, utteranceMs(s.start), utteranceMs(s.end)]) {
      const cell = document.createElement('td');
      cell.textContent = v;
      row.append(cell);
    }
    row.addEventListener('click', () => select(k));
    body.append(row);
  });
  $('label').value = list[selected] ? list[selected].label : '';
  showDirty();
}

function select(k) {
  selected = k;
  drawSegments();
}

// Applies an edit's result to the shown span, or says why it could not be made.
function apply(next, why) {
  if (!next) {
    say(why, true);
    return false;
  }
  spans[current].history.push(next);
  drawSegments();
  say('');
  return true;
}

function onBoundaryDragged(region, side) {
  const k = Number(region.id.slice(4));
  const t = units(side === 'start' ? region.start : region.end);
  const next = edits.moveEdge(segs(), k, side, t);
  if (next && JSON.stringify(next) === JSON.stringify(segs())) {
    drawSegments();  // snapped back to where it was
    return;
  }
  queueMicrotask(() => {
    if (!apply(next, 'that boundary cannot move there')) drawSegments();
  });
}

// Draws span i's waveform (and spectrogram) from the clip blob, or an empty line of the span's
// length when blob is null. Resolves to false when the browser cannot decode the clip.
async function makeWave(i, blob) {
  const info = spans[i].info;
  hasAudio = blob !== null;
  // Decode at the clip's own rate (the WAV header's, bytes 24 to 27) so that the spectrogram
  // reaches its Nyquist frequency; wavesurfer.js would decode at 8 kHz otherwise.
  const rate = hasAudio && blob.size >= 44 ?
    new DataView(await blob.slice(24, 28).arrayBuffer()).getUint32(0, true) : 0;
  if (current !== i) return false;
  if (ws) ws.destroy();
  $('spectrogram').replaceChildren();
  regions = RegionsPlugin.create();
  const plugins = [regions];
  if (hasAudio) {
    plugins.push(SpectrogramPlugin.create({
      container: '#spectrogram', labels: true, height: 160, useWebWorker: false,
      scale: 'linear', frequencyMax: Math.min(8000, rate / 2),
    }));
  }
  const last = info.segments[info.segments.length - 1].end;
  ws = WaveSurfer.create({
    container: '#wave',
    height: 140,
    waveColor: '#4f6d8f',
    progressColor: '#2d4059',
    cursorColor: '#c0392b',
    plugins,
    ...(hasAudio ? {sampleRate: rate} : {peaks: [[0, 0]], duration: sec(last) + 0.3}),
  });
  regions.on('region-updated', onBoundaryDragged);
  regions.on('region-clicked', (region) => select(Number(region.id.slice(4))));
  regions.on('region-double-clicked', (region, e) => {
    e.stopPropagation();
    if (hasAudio) region.play(true);
  });
  ws.on('interaction', (t) => { cursor = units(t); });
  const drawn = new Promise((resolve) => {
    ws.once('ready', () => resolve(true));
    ws.once('error', () => resolve(false));
  });
  if (hasAudio) ws.loadBlob(blob).catch(() => {});
  return drawn;
}

async function showSpan(i) {
  if (i < 0 || i >= spans.length) return;
  document.body.dataset.ready = '';
  current = i;
  selected = 0;
  cursor = null;
  if (ws) ws.destroy();
  ws = null;
  regions = null;
  $('spectrogram').replaceChildren();
  const info = spans[i].info;
  const name = info.utterance || '(utterance not named)';
  $('title').textContent = `${i + 1}. ${name}, ${ms(info.origStart)}\u2013${ms(info.origEnd)} ms` +
                           (info.record >= 0 ? `, record ${info.record}` : '');
  say('');

  let blob = null;
  const reply = await fetch(withToken(`audio/${i}`));
  if (reply.ok) {
    blob = await reply.blob();
  } else {
    let why = `no audio (${reply.status})`;
    try {
      why = (await reply.json()).message;
    } catch (e) { /* keep the status */ }
    say(`No sound for this span: ${why}`, true);
  }
  if (current !== i) return;  // another span was chosen meanwhile
  if (!(await makeWave(i, blob)) && blob && current === i) {
    say('No sound for this span: the browser could not decode its audio', true);
    await makeWave(i, null);
  }
  if (current !== i) return;
  drawSegments();
  document.body.dataset.ready = `span-${i}`;
}

function playSegment() {
  if (!hasAudio || !segs()[selected]) return;
  const s = segs()[selected];
  ws.play(sec(s.start), sec(s.end));
}

function playSpan() {
  if (!hasAudio) return;
  const list = segs();
  ws.play(sec(list[0].start), sec(list[list.length - 1].end));
}

function playFromCursor() {
  if (hasAudio) ws.play(ws.getCurrentTime());
}

function rename() {
  const label = $('label').value.trim();
  apply(edits.rename(segs(), selected, label, session.maxLabel, session.separator),
        `"${label}" cannot be a label: 1 to ${session.maxLabel} characters without spaces` +
        (session.separator ? `, not "${session.separator}"` : ''));
}

function split() {
  if (cursor === null) return say('Click in the waveform to place the cursor first', true);
  const i = edits.segmentAt(segs(), cursor);
  if (apply(edits.split(segs(), cursor), 'the cursor is not inside a segment')) select(i + 1);
}

function merge() {
  apply(edits.mergeNext(segs(), selected), 'the last segment has none after it to merge with');
}

function removeSelected() {
  apply(edits.remove(segs(), selected), 'a span keeps at least one segment');
}

function undo() {
  if (spans[current].history.undo()) drawSegments();
}

function redo() {
  if (spans[current].history.redo()) drawSegments();
}

async function save() {
  say('Saving\u2026');
  const body = JSON.stringify({spans: spans.map((s) => s.history.state)});
  let result;
  try {
    const reply = await fetch(withToken('api/save'), {
      method: 'POST', headers: {'Content-Type': 'application/json'}, body,
    });
    result = await reply.json();
  } catch (e) {
    result = {ok: false, message: `the server did not answer (${e.message})`};
  }
  if (result.ok) {
    for (const s of spans) s.saved = s.history.state;
    say(`Saved: ${result.message}`);
  } else {
    say(`Not saved: ${result.message}`, true);
  }
  showDirty();
}

function onKey(e) {
  const typing = e.target === $('label');
  if (typing) {
    if (e.key === 'Enter') {
      e.preventDefault();
      rename();
    }
    return;
  }
  // Enter and space on a focused button press that button.
  if (e.target.tagName === 'BUTTON' && (e.key === 'Enter' || e.key === ' ')) return;
  const ctrl = e.ctrlKey || e.metaKey;
  const actions = {
    n: () => showSpan(current + 1), ArrowDown: () => showSpan(current + 1),
    p: () => showSpan(current - 1), ArrowUp: () => showSpan(current - 1),
    ' ': playSpan, Enter: playSegment, c: playFromCursor, s: split, m: merge,
    Delete: removeSelected, Backspace: removeSelected,
  };
  const ctrlActions = {z: undo, y: redo, Z: redo, s: save};
  const action = ctrl ? ctrlActions[e.key] : actions[e.key];
  if (action) {
    e.preventDefault();
    action();
  }
}

async function start() {
  const reply = await fetch(withToken('api/session'));
  if (!reply.ok) return say(`The server refused the session (${reply.status})`, true);
  session = await reply.json();
  $('file').textContent = session.file;
  if (session.readOnly) {
    $('readonly').textContent = session.readOnly;
    $('save').disabled = true;
  }
  spans = session.spans.map((info) => ({
    info, history: new edits.History(info.segments), saved: info.segments,
  }));
  const list = $('excerpts');
  spans.forEach(({info}, i) => {
    const li = document.createElement('li');
    const base = info.utterance ? info.utterance.split('/').pop() : '(not named)';
    li.textContent = `${base} ${ms(info.origStart)}\u2013${ms(info.origEnd)}`;
    li.title = `${info.utterance}, record ${info.record}`;
    li.addEventListener('click', () => showSpan(i));
    list.append(li);
  });
  const buttons = {
    'play-segment': playSegment, 'play-span': playSpan, 'play-cursor': playFromCursor,
    rename, split, merge, delete: removeSelected, undo, redo, save,
  };
  for (const [id, fn] of Object.entries(buttons)) $(id).addEventListener('click', fn);
  document.addEventListener('keydown', onKey);
  window.addEventListener('beforeunload', (e) => {
    if (spans.some(edited)) e.preventDefault();
  });
  // For scripts that drive the page: the segments of each span as the page holds them.
  window.labview = {
    segments: (i) => spans[i].history.state,
    current: () => current,
    playing: () => Boolean(ws && ws.isPlaying()),
    time: () => (ws ? units(ws.getCurrentTime()) : null),
  };
  if (spans.length) await showSpan(0);
}

start().catch((e) => say(`The page failed: ${e.message}`, true));
