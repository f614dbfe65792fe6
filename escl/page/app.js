// The scanning page: it speaks the same protocol as every other client of this server.
'use strict';

const $ = (id) => document.getElementById(id);
const ESCL = 'http://schemas.hp.com/imaging/escl/2011/05/03';
const PWG = 'http://www.pwg.org/schemas/2010/12/sm';
const OWN = 'urn:quorvel:escl';

const modeNames = {
  RGB24: 'Colour', Grayscale8: 'Gray', BlackAndWhite1: 'Black and white',
  RGB48: 'Colour, 16 bits (PNG)', Grayscale16: 'Gray, 16 bits (PNG)',
};
const extensions = { 'image/png': 'png', 'image/jpeg': 'jpg', 'application/pdf': 'pdf' };

let scanners = [];
let caps = null;        // the chosen scanner's sources
let selection = null;   // fractions of the glass: {x, y, w, h}
let job = null;         // the job in progress: its path
let pageCount = 0;

function all(node, ns, name) { return Array.from(node.getElementsByTagNameNS(ns, name)); }
function text(node, ns, name) {
  const found = node.getElementsByTagNameNS(ns, name)[0];
  return found ? found.textContent.trim() : '';
}
function option(select, value, label) {
  const o = document.createElement('option');
  o.value = value;
  o.textContent = label;
  select.append(o);
}
function base() { return $('scanner').value; }
function say(words, problem) {
  $('condition').textContent = words;
  $('condition').classList.toggle('problem', !!problem);
}
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function xml(path) {
  const r = await fetch(path, { cache: 'no-store' });
  if (!r.ok) throw new Error(path + ': ' + r.status);
  return new DOMParser().parseFromString(await r.text(), 'application/xml');
}

async function loadScanners() {
  scanners = await (await fetch('/scanners.json')).json();
  $('scanner').replaceChildren();
  for (const s of scanners) option($('scanner'), s.base, (s.vendor + ' ' + s.model).trim() || s.name);
  if (scanners.length === 0) {
    say('No scanner is connected to this server', true);
    $('scan').disabled = $('preview').disabled = true;
    return;
  }
  await loadCapabilities();
}

async function loadCapabilities() {
  const doc = await xml(base() + '/ScannerCapabilities');
  caps = {};
  for (const [source, element] of [['Platen', 'PlatenInputCaps'], ['Feeder', 'AdfSimplexInputCaps']]) {
    const node = doc.getElementsByTagNameNS(ESCL, element)[0];
    if (!node) continue;
    caps[source] = {
      width: Number(text(node, ESCL, 'MaxWidth')),
      height: Number(text(node, ESCL, 'MaxHeight')),
      modes: all(node, ESCL, 'ColorMode').map((n) => n.textContent),
      resolutions: all(node, ESCL, 'XResolution').map((n) => Number(n.textContent)),
    };
  }
  $('source').replaceChildren();
  for (const s of Object.keys(caps)) option($('source'), s, s === 'Platen' ? 'Glass' : 'Document feeder');
  showSource();
  await refreshStatus();
}

function showSource() {
  const c = caps[$('source').value];
  const mode = $('mode').value, resolution = Number($('resolution').value) || 300;
  $('mode').replaceChildren();
  for (const m of c.modes) option($('mode'), m, modeNames[m] || m);
  if (c.modes.includes(mode)) $('mode').value = mode;
  $('resolution').replaceChildren();
  for (const r of c.resolutions) option($('resolution'), r, r + ' dpi');
  const nearest = c.resolutions.reduce((a, b) => (Math.abs(b - resolution) < Math.abs(a - resolution) ? b : a));
  $('resolution').value = nearest;
  const feeder = $('source').value === 'Feeder';
  $('batch').disabled = !feeder;
  $('preview').disabled = feeder || job !== null;
  if (feeder) selection = null;
  $('bed').style.aspectRatio = c.width + ' / ' + c.height;
  showSelection();
}

function region() {
  const c = caps[$('source').value];
  const s = selection || { x: 0, y: 0, w: 1, h: 1 };
  return {
    x: Math.round(s.x * c.width), y: Math.round(s.y * c.height),
    w: Math.max(16, Math.round(s.w * c.width)), h: Math.max(16, Math.round(s.h * c.height)),
  };
}

function settingsDocument(preview) {
  const c = caps[$('source').value];
  const r = preview ? { x: 0, y: 0, w: c.width, h: c.height } : region();
  const resolution = preview ? Math.min(...c.resolutions) : Number($('resolution').value);
  const format = preview ? 'image/jpeg' : $('format').value;
  const oneDocument = !preview && !$('batch').disabled && $('batch').checked;
  return '<?xml version="1.0" encoding="UTF-8"?>' +
    `<scan:ScanSettings xmlns:pwg="${PWG}" xmlns:scan="${ESCL}" xmlns:q="${OWN}">` +
    '<pwg:Version>2.63</pwg:Version>' +
    `<scan:Intent>${preview ? 'Preview' : 'Document'}</scan:Intent>` +
    '<pwg:ScanRegions><pwg:ScanRegion>' +
    '<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>' +
    `<pwg:XOffset>${r.x}</pwg:XOffset><pwg:YOffset>${r.y}</pwg:YOffset>` +
    `<pwg:Width>${r.w}</pwg:Width><pwg:Height>${r.h}</pwg:Height>` +
    '</pwg:ScanRegion></pwg:ScanRegions>' +
    `<pwg:InputSource>${preview ? 'Platen' : $('source').value}</pwg:InputSource>` +
    `<scan:ColorMode>${preview ? 'RGB24' : $('mode').value}</scan:ColorMode>` +
    `<scan:XResolution>${resolution}</scan:XResolution><scan:YResolution>${resolution}</scan:YResolution>` +
    `<pwg:DocumentFormat>${format}</pwg:DocumentFormat><scan:DocumentFormatExt>${format}</scan:DocumentFormatExt>` +
    (oneDocument ? '<q:OneDocument>true</q:OneDocument>' : '') +
    '</scan:ScanSettings>';
}

function busy(on) {
  $('scan').disabled = on;
  $('preview').disabled = on || $('source').value === 'Feeder';
  $('cancel').disabled = !on;
  for (const id of ['scanner', 'source', 'mode', 'resolution', 'format', 'batch']) $(id).disabled = on;
  if (!on) $('batch').disabled = $('source').value !== 'Feeder';
  $('progress').hidden = !on;
}

// Shows the scanner's state and, while a job runs, its progress.
async function refreshStatus() {
  const doc = await xml(base() + '/ScannerStatus');
  const words = text(doc, OWN, 'Condition');
  const state = text(doc, PWG, 'State');
  const info = all(doc, ESCL, 'JobInfo').find((n) => job && text(n, PWG, 'JobUri') === job);
  if (info) {
    const pages = Number(text(info, PWG, 'ImagesCompleted'));
    const percent = Number(text(info, OWN, 'PageProgress'));
    $('progress').value = percent;
    $('progress-text').textContent = `Scanning page ${pages + 1}: ${percent} %`;
  }
  if (state === 'Processing' && !job) say('The scanner is busy with another scan');
  else say(words === 'Ready' ? 'Ready' : words, words !== 'Ready');
  return doc;
}

function addDocument(blob, format) {
  pageCount += 1;
  const url = URL.createObjectURL(blob);
  const li = document.createElement('li');
  if (format === 'application/pdf') {
    const box = document.createElement('div');
    box.className = 'doc';
    box.textContent = 'PDF';
    li.append(box);
  } else {
    const img = document.createElement('img');
    img.src = url;
    img.alt = 'Page ' + pageCount;
    li.append(img);
  }
  const a = document.createElement('a');
  a.href = url;
  a.download = `scan-${pageCount}.${extensions[format]}`;
  a.textContent = 'Download ' + a.download;
  a.className = 'download';
  li.append(a);
  $('pages').append(li);
}

// Posts a job and fetches its documents until it has no more.
async function runJob(preview) {
  const body = settingsDocument(preview);
  const format = preview ? 'image/jpeg' : $('format').value;
  const posted = await fetch(base() + '/ScanJobs', { method: 'POST', headers: { 'Content-Type': 'text/xml' }, body });
  if (posted.status === 503) {
    say('The scanner is busy with another scan; try again when it has finished', true);
    return;
  }
  if (posted.status !== 201) {
    say('The scanner cannot scan these settings: ' + (await posted.text()).trim(), true);
    return;
  }
  job = new URL(posted.headers.get('Location'), location.href).pathname;
  $('result').textContent = '';
  busy(true);
  const timer = setInterval(() => refreshStatus().catch(() => {}), 400);
  let documents = 0;
  try {
    for (;;) {
      const r = await fetch(job + '/NextDocument', { cache: 'no-store' });
      if (r.status === 503) {
        await sleep(300);
        continue;
      }
      if (r.status !== 200) break;
      const blob = await r.blob();
      documents += 1;
      if (preview) {
        $('preview-image').src = URL.createObjectURL(blob);
        $('bed-hint').hidden = true;
      } else {
        addDocument(blob, format);
      }
    }
  } finally {
    clearInterval(timer);
    const finished = job;
    job = null;
    $('progress-text').textContent = '';
    try {
      const doc = await refreshStatus();
      const info = all(doc, ESCL, 'JobInfo').find((n) => text(n, PWG, 'JobUri') === finished);
      const state = info ? text(info, PWG, 'JobState') : '';
      if (state === 'Canceled') $('result').textContent = 'The scan was cancelled';
      else if (state === 'Aborted') $('result').textContent = 'The scan stopped: ' + (text(info, OWN, 'Condition') || 'it failed');
      else if (!preview) {
        const pages = info ? Number(text(info, PWG, 'ImagesCompleted')) : documents;
        $('result').textContent = `Done: ${pages} ${pages === 1 ? 'page' : 'pages'}` +
          (documents === 1 && pages > 1 ? ' in one PDF' : '');
      }
    } finally {
      busy(false);  // the controls come back once the outcome is shown
    }
  }
}

function showSelection() {
  const box = $('selection');
  box.hidden = !selection;
  if (selection) {
    box.style.left = selection.x * 100 + '%';
    box.style.top = selection.y * 100 + '%';
    box.style.width = selection.w * 100 + '%';
    box.style.height = selection.h * 100 + '%';
  }
  const mm = (v) => Math.round((v / 300) * 25.4);
  if (!caps || !selection) {
    $('area').textContent = 'Area: the whole page';
    return;
  }
  const r = region();
  $('area').textContent = `Area: ${mm(r.w)} × ${mm(r.h)} mm at ${mm(r.x)}, ${mm(r.y)} mm`;
}

// Dragging across the preview chooses the area; a click without a drag takes the whole page.
function selectable() {
  const bed = $('bed');
  let start = null;
  const at = (e) => {
    const b = bed.getBoundingClientRect();
    return {
      x: Math.min(1, Math.max(0, (e.clientX - b.left) / b.width)),
      y: Math.min(1, Math.max(0, (e.clientY - b.top) / b.height)),
    };
  };
  bed.addEventListener('pointerdown', (e) => {
    if ($('source').value !== 'Platen' || job) return;
    e.preventDefault();  // no drag of the preview image, which would cancel the pointer
    start = at(e);
    bed.setPointerCapture(e.pointerId);
  });
  const drag = (e) => {
    const p = at(e);
    selection = { x: Math.min(start.x, p.x), y: Math.min(start.y, p.y), w: Math.abs(p.x - start.x), h: Math.abs(p.y - start.y) };
    showSelection();
  };
  bed.addEventListener('pointermove', (e) => { if (start) drag(e); });
  bed.addEventListener('pointerup', (e) => {
    if (!start) return;
    drag(e);
    if (selection.w < 0.01 || selection.h < 0.01) selection = null;
    start = null;
    showSelection();
  });
}

window.addEventListener('DOMContentLoaded', () => {
  selectable();
  $('scanner').addEventListener('change', () => loadCapabilities().catch((e) => say(e.message, true)));
  $('source').addEventListener('change', showSource);
  $('format').addEventListener('change', () => {
    if ($('format').value !== 'application/pdf') $('batch').checked = false;
  });
  $('batch').addEventListener('change', () => {
    if ($('batch').checked) $('format').value = 'application/pdf';
  });
  $('settings').addEventListener('submit', (e) => {
    e.preventDefault();
    runJob(false).catch((err) => say(err.message, true));
  });
  $('preview').addEventListener('click', () => runJob(true).catch((err) => say(err.message, true)));
  $('cancel').addEventListener('click', () => {
    if (job) fetch(job, { method: 'DELETE' });
  });
  loadScanners().catch((e) => say('The server does not answer: ' + e.message, true));
  setInterval(() => { if (!job && caps) refreshStatus().catch(() => {}); }, 3000);
});
