// The live page of zivida-ctl serve: every second it fetches /api/status,
// /api/history and the chosen spectrum, and redraws the counters table and
// the two plots. The URL may preselect a view: ?spectrum=NAME&first=A&last=B&log=1.
// What the spectrum plot shows is also written into #plotted (JSON), so a
// test reads the plotted counts from the page itself.
'use strict';

const $ = (id) => document.getElementById(id);
const kMaxBins = 1024;
const kLossCounters = new Set([14, 42, 43, 44, 45]);
const query = new URLSearchParams(location.search);

// A token in the address (serve --control prints it so) is kept in this
// tab's sessionStorage and taken out of the address bar and the history,
// so it is not shown, bookmarked or shared with the address.
const kTokenKey = 'zivida-serve-token';
if (query.has('token')) {
  sessionStorage.setItem(kTokenKey, query.get('token'));
  query.delete('token');
  const rest = query.toString();
  history.replaceState(null, '', location.pathname + (rest ? '?' + rest : '') + location.hash);
}
const token = sessionStorage.getItem(kTokenKey);

function wholeNumber(text) {
  return text !== null && /^[0-9]+$/.test(text) ? Number(text) : null;
}

const view = {
  name: query.get('spectrum') || '',
  first: wholeNumber(query.get('first')),
  last: wholeNumber(query.get('last')),
  log: query.get('log') === '1',
  cells: 0,
};
const firstSeen = {};  // counter index -> count at this page's first update
let updates = 0;
let spectraListedAt = 0;

/* Formatting */

function fmtInt(n) {
  return n === null || n === undefined ? '–' : Number(n).toLocaleString('en-US');
}
function fmtBytes(b) {
  const units = ['B', 'kB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (Math.abs(b) >= 1000 && i < units.length - 1) { b /= 1000; ++i; }
  return (i === 0 ? b.toFixed(0) : b.toFixed(1)) + ' ' + units[i];
}
function fmtDuration(s) {
  s = Math.max(0, Math.floor(s));
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), sec = s % 60;
  return (h ? h + ' h ' : '') + (h || m ? m + ' min ' : '') + sec + ' s';
}

function authHeaders(extra) {
  const h = Object.assign({}, extra || {});
  if (token) h.Authorization = 'Bearer ' + token;
  return h;
}

async function getJson(url) {
  const r = await fetch(url, { cache: 'no-store', headers: authHeaders() });
  const body = await r.json().catch(() => ({ error: r.status + ' ' + r.statusText }));
  if (!r.ok) throw new Error(body.message || body.error || r.statusText);
  return body;
}

// A request that changes something; the answer whatever its status.
async function send(method, url, body, type) {
  const r = await fetch(url, { method, cache: 'no-store', body,
                               headers: authHeaders({ 'Content-Type': type }) });
  const answer = await r.json().catch(() => ({ ok: false, message: r.status + ' ' + r.statusText }));
  answer.status = r.status;
  return answer;
}

/* The run and its counters */

function showStatus(s) {
  ++updates;
  document.body.dataset.updates = updates;
  $('home').textContent = s.home;
  const program = $('program');
  if (s.store === 'missing') {
    program.textContent = 'zivida-dacq not running (no NetVar store yet)';
  } else if (s.store === 'refused') {
    program.textContent = 'NetVar store cannot be read';
  } else {
    program.textContent = s.running ? 'zivida-dacq running, pid ' + s.pid : 'zivida-dacq not running';
  }
  program.className = s.running ? 'ok' : 'bad';
  const state = $('state');
  state.textContent = s.run_state === null ? '' : 'run state ' + s.run_state + ': ' + s.run_state_text;
  state.className = s.paused ? 'warn' : s.going ? 'ok' : '';
  state.dataset.paused = s.paused ? '1' : '0';
  $('runnumber').textContent = s.run_number === null || s.run_number === undefined ? '' : 'run ' + s.run_number;
  $('runtime').textContent = s.going
    ? (s.paused ? 'paused, ' : '') + (s.start_seen ? 'going for ' : 'going for at least ') +
      fmtDuration(s.run_seconds) : '';
  showAlerts(s.alerts || []);
  showControl(s);
  $('throughput').textContent = s.going || s.output_bytes_per_second > 0
    ? 'output ' + fmtBytes(s.output_bytes_per_second) + '/s, ' + fmtBytes(s.output_bytes) + ' in all' : '';
  $('hitrate').textContent = s.hits_per_second === null || s.hits_per_second === undefined ||
    (!s.going && !s.hits_per_second) ? '' : fmtInt(Math.round(s.hits_per_second)) + ' hits/s';
  $('spectrum-new').hidden = !(Boolean(token) && s.control);
  $('updated').textContent = 'updated ' + new Date(s.sampled_at * 1000).toLocaleTimeString('en-GB');
  showCounters(s.counters);
}

function showCounters(counters) {
  const all = $('all').checked;
  const body = $('counters').tBodies[0];
  const rows = [];
  for (const c of counters) {
    if (!(c.index in firstSeen)) firstSeen[c.index] = c.count;
    const loss = kLossCounters.has(c.index);
    const zero = c.count === 0 && !c.rate;
    if (zero && !all && !loss) continue;
    const tr = document.createElement('tr');
    tr.dataset.index = c.index;
    tr.className = (loss ? 'loss' : '') + (loss && c.count > 0 ? ' lost' : '') + (zero ? ' zero' : '');
    // The counter in a physicist's words; exactly what it counts on hover.
    const cells = [c.index, c.name, fmtInt(c.count), fmtInt(c.rate)];
    tr.title = 'counter ' + c.index + ': ' + (c.meaning || c.name);
    cells.forEach((text, k) => {
      const td = document.createElement('td');
      td.textContent = text;
      if (k === 1) { td.className = 'name'; td.dataset.meaning = c.meaning || c.name; }
      if (k === 2) { td.className = 'count'; td.dataset.count = c.count; td.dataset.first = firstSeen[c.index]; }
      if (k === 3) { td.className = 'rate'; td.dataset.rate = c.rate === null ? '' : c.rate; }
      tr.appendChild(td);
    });
    rows.push(tr);
  }
  body.replaceChildren(...rows);
}

/* Alerts and the run control */

function showAlerts(alerts) {
  const banners = alerts.map((a) => {
    const div = document.createElement('div');
    div.className = 'alert ' + (a.level === 'error' ? 'error' : 'warning');
    div.dataset.level = a.level;
    div.textContent = a.text;
    return div;
  });
  $('alerts').replaceChildren(...banners);
}

const control = { actions: null, pending: false, status: null };

async function loadActions() {
  const list = await getJson('/api/actions');
  control.actions = {};
  for (const a of list.actions) control.actions[a.name] = a.states;
}

// A button goes only in the run states in which the program takes its
// action, never while an action is pending; pause and resume by the pause
// state.
function showControl(s) {
  control.status = s;
  const on = Boolean(token) && s.control;
  $('control').hidden = !on;
  if (!on || !control.actions) return;
  for (const b of document.querySelectorAll('#buttons button[data-action]')) {
    const name = b.dataset.action;
    const states = control.actions[name] || [];
    let ok = s.running && s.run_state !== null && states.includes(s.run_state);
    if (name === 'pause') ok = ok && !s.paused;
    if (name === 'resume') ok = ok && s.paused;
    b.disabled = control.pending || !ok;
  }
  $('settings-apply').disabled = control.pending || s.going;
}

async function act(button) {
  const name = button.dataset.action;
  if (button.dataset.confirm && !window.confirm(button.dataset.confirm)) return;
  control.pending = true;
  if (control.status) showControl(control.status);
  const answer = $('answer');
  answer.className = 'muted';
  answer.textContent = name + '…';
  try {
    const a = await send('POST', '/api/actions/' + name, '{}', 'application/json');
    answer.textContent = name + ': ' + a.message;
    answer.className = a.ok ? 'ok' : a.status === 409 ? 'refused' : 'failed';
    answer.dataset.status = a.status;
  } catch (e) {
    answer.textContent = name + ': ' + e.message;
    answer.className = 'failed';
  }
  control.pending = false;
  await tick();
}

for (const b of document.querySelectorAll('#buttons button[data-action]')) {
  b.addEventListener('click', () => act(b));
}

function settingsText(list) {
  const quote = (t) => '"' + t.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\n/g, '\\n')
    .replace(/\t/g, '\\t') + '"';
  return list.map((s) => '# ' + s.description + '\n' +
    (s.value === null ? '# ' + s.name + ' (not set)' :
     s.name + ' = ' + (s.kind === 'string' ? quote(s.value) : s.value))).join('\n') + '\n';
}

async function loadSettings() {
  try {
    const all = await getJson('/api/settings');
    $('settings-text').value = settingsText(all.settings);
  } catch (e) {
    $('settings-answer').textContent = e.message;
  }
}

$('settings-panel').addEventListener('toggle', () => { if ($('settings-panel').open) loadSettings(); });
$('settings-reload').addEventListener('click', loadSettings);
$('settings-apply').addEventListener('click', async () => {
  const a = await send('PUT', '/api/settings', $('settings-text').value, 'text/plain');
  $('settings-answer').textContent = a.message;
  $('settings-answer').className = a.ok ? 'ok' : 'failed';
});

/* Output byte rate */

const rateChart = new Chart($('rate'), {
  type: 'line',
  data: { datasets: [{ label: 'output bytes per second', data: [], borderColor: '#1f5fbf',
                       backgroundColor: 'rgba(31, 95, 191, 0.12)', fill: true, pointRadius: 0,
                       borderWidth: 1.5 }] },
  options: {
    animation: false, maintainAspectRatio: false, parsing: false,
    plugins: { legend: { display: false } },
    scales: {
      x: { type: 'linear', min: -600, max: 0, title: { display: true, text: 'seconds ago' } },
      y: { type: 'linear', min: 0, title: { display: true, text: 'bytes per second' },
           ticks: { callback: (v) => fmtBytes(v) + '/s' } },
    },
  },
});

function showHistory(h) {
  rateChart.data.datasets[0].data =
    h.output_bytes_per_second.map(([t, rate]) => ({ x: t - h.sampled_at, y: rate }));
  rateChart.update('none');
}

/* Spectra */

const plot = new Chart($('plot'), {
  type: 'line',
  data: { datasets: [{ label: 'counts', data: [], stepped: 'before', borderColor: '#b3541e',
                       backgroundColor: 'rgba(179, 84, 30, 0.15)', fill: true, pointRadius: 0,
                       borderWidth: 1 }] },
  options: {
    animation: false, maintainAspectRatio: false, parsing: false,
    plugins: { legend: { display: false } },
    scales: {
      x: { type: 'linear', title: { display: true, text: 'cell' } },
      y: { type: 'linear', beginAtZero: true, title: { display: true, text: 'counts per bin' },
           // A log axis is labelled at the powers of ten only.
           ticks: { callback: (v) => !view.log ? fmtInt(v)
                                     : Number.isInteger(Math.log10(v)) ? fmtInt(v) : '' } },
    },
  },
});

async function listSpectra() {
  const list = await getJson('/api/spectra');
  const select = $('spectrum');
  const names = list.spectra.map((s) => s.name);
  const current = [...select.options].slice(1).map((o) => o.value);
  if (names.join('\n') !== current.join('\n')) {
    const options = [new Option('(none)', '')];
    for (const s of list.spectra) options.push(new Option(s.name + ' (' + s.cells + ' cells)', s.name));
    select.replaceChildren(...options);
  }
  select.value = names.includes(view.name) ? view.name : '';
}

async function showSpectrum() {
  if (!view.name) {
    $('spectrum-info').textContent = 'choose a spectrum';
    return;
  }
  if (!view.cells) {
    const whole = await getJson('/api/spectra/' + encodeURIComponent(view.name) + '?first=0&last=0');
    view.cells = whole.cells;
  }
  const first = Math.min(view.first ?? 0, view.cells - 1);
  const last = Math.min(Math.max(view.last ?? view.cells - 1, first), view.cells - 1);
  const rebin = Math.max(1, Math.ceil((last - first + 1) / kMaxBins));
  const s = await getJson('/api/spectra/' + encodeURIComponent(view.name) +
                          '?first=' + first + '&last=' + last + '&rebin=' + rebin);
  view.cells = s.cells;
  // On a log scale an empty bin is drawn at the floor of the axis.
  const floor = 0.5;
  const points = s.counts.map((n, k) => ({ x: s.first + k * s.rebin, y: view.log ? Math.max(n, floor) : n }));
  points.push({ x: s.last + 1, y: points.length ? points[points.length - 1].y : 0 });
  plot.options.scales.y.type = view.log ? 'logarithmic' : 'linear';
  plot.options.scales.y.min = view.log ? floor : 0;
  plot.options.scales.x.min = s.first;
  plot.options.scales.x.max = s.last + 1;
  plot.options.scales.y.title.text = s.rebin > 1 ? 'counts per ' + s.rebin + ' cells' : 'counts per cell';
  plot.data.datasets[0].data = points;
  plot.update('none');
  $('first').value = s.first;
  $('last').value = s.last;
  $('spectrum-info').textContent = s.name + ': cells ' + s.first + ' to ' + s.last + ' of ' + s.cells +
    (s.rebin > 1 ? ', ' + s.rebin + ' cells a bin' : '') + ', ' + fmtInt(s.sum) + ' counts shown';
  const plotted = $('plotted');
  plotted.textContent = JSON.stringify({ name: s.name, first: s.first, last: s.last, rebin: s.rebin,
                                         counts: s.counts });
  plotted.dataset.name = s.name;
}

function choose(name) {
  view.name = name;
  view.first = view.last = null;
  view.cells = 0;
  $('plotted').textContent = '';
  refreshSpectrum();
}

$('spectrum').addEventListener('change', (e) => choose(e.target.value));
$('log').checked = view.log;
$('log').addEventListener('change', (e) => { view.log = e.target.checked; refreshSpectrum(); });
$('zoom').addEventListener('click', () => {
  view.first = wholeNumber($('first').value);
  view.last = wholeNumber($('last').value);
  refreshSpectrum();
});
$('whole').addEventListener('click', () => { view.first = view.last = null; refreshSpectrum(); });
$('all').addEventListener('change', () => tick());

// Drag across the plot to zoom into the cells under the drag.
(() => {
  const box = $('zoombox'), area = $('plotbox');
  let start = null;
  const cellAt = (px) => plot.scales.x.getValueForPixel(px);
  area.addEventListener('mousedown', (e) => { start = e.offsetX; });
  area.addEventListener('mousemove', (e) => {
    if (start === null) return;
    box.hidden = false;
    box.style.left = Math.min(start, e.offsetX) + 'px';
    box.style.width = Math.abs(e.offsetX - start) + 'px';
  });
  window.addEventListener('mouseup', (e) => {
    if (start === null) return;
    box.hidden = true;
    const rect = area.getBoundingClientRect();
    const end = e.clientX - rect.left;
    const a = Math.floor(cellAt(Math.min(start, end))), b = Math.floor(cellAt(Math.max(start, end)));
    start = null;
    if (b - a >= 1 && view.cells) {
      view.first = Math.max(0, a);
      view.last = Math.min(view.cells - 1, b);
      refreshSpectrum();
    }
  });
})();

/* Hits per board and channel */

const channelsSeen = { boards: [] };
// A rate in at most four characters: 950, 9.5k, 95k, 1.2M.
function fmtCompact(r) {
  if (r < 1000) return String(Math.round(r));
  if (r < 1e4) return (r / 1e3).toFixed(1) + 'k';
  if (r < 1e6) return Math.round(r / 1e3) + 'k';
  return (r / 1e6).toFixed(1) + 'M';
}
function rateColour(rate, top) {
  if (!(rate > 0) || !(top > 0)) return '#fff';
  const share = Math.log10(1 + rate) / Math.log10(1 + top);  // 0 to 1
  const light = Math.round(92 - 50 * share);
  return 'hsl(' + Math.round(210 - 170 * share) + ', 75%, ' + light + '%)';
}

function showChannels(c) {
  const table = $('channels');
  channelsSeen.boards = c.boards.map((b) => b.board);
  if (!c.available) {
    $('channels-info').textContent = 'no counts per channel (zivida-dacq not started here, or of an earlier version)';
    table.tHead.replaceChildren();
    table.tBodies[0].replaceChildren();
    fillTraceChoices();
    return;
  }
  $('channels-info').textContent = c.boards.length
    ? fmtInt(Math.round(c.hits_per_second)) + ' hits/s in all; hover a cell for its count'
    : 'no hits yet';
  const head = document.createElement('tr');
  head.append(Object.assign(document.createElement('th'), { textContent: 'board' }));
  for (let ch = 0; ch < 16; ++ch) head.append(Object.assign(document.createElement('th'), { textContent: ch }));
  head.append(Object.assign(document.createElement('th'), { textContent: 'hits/s' }));
  table.tHead.replaceChildren(head);
  let top = 0;
  for (const b of c.boards) for (const r of b.hits_per_second) top = Math.max(top, r);
  const rows = c.boards.map((b) => {
    const tr = document.createElement('tr');
    tr.dataset.board = b.board;
    tr.append(Object.assign(document.createElement('td'), { className: 'board', textContent: b.board }));
    b.hits_per_second.forEach((r, ch) => {
      const td = document.createElement('td');
      td.className = 'rate ' + b.state[ch];
      td.dataset.channel = ch;
      td.dataset.hits = b.hits[ch];
      td.dataset.state = b.state[ch];
      td.textContent = b.state[ch] === 'dead' ? '' : fmtCompact(r);
      if (b.state[ch] !== 'dead') td.style.background = rateColour(r, top);
      td.title = 'board ' + b.board + ' channel ' + ch + ': ' + fmtInt(b.hits[ch]) + ' hits, ' +
        r.toFixed(1) + ' per second' + (b.state[ch] === 'live' ? '' : ' (' + b.state[ch] + ')');
      td.addEventListener('click', () => { traceChoice.board = b.board; traceChoice.channel = ch;
                                           fillTraceChoices(); showTrace(); });
      tr.append(td);
    });
    tr.append(Object.assign(document.createElement('td'), { textContent: fmtInt(Math.round(b.board_hits_per_second)) }));
    return tr;
  });
  table.tBodies[0].replaceChildren(...rows);
  fillTraceChoices();
}

/* Waveforms */

const traceChoice = { board: 1, channel: 0 };
const traceChart = new Chart($('trace'), {
  type: 'line',
  data: { datasets: [{ label: 'samples', data: [], borderColor: '#38e05a', pointRadius: 0,
                       borderWidth: 1.5, stepped: false }] },
  options: {
    animation: false, maintainAspectRatio: false, parsing: false,
    plugins: { legend: { display: false } },
    scales: {
      x: { type: 'linear', title: { display: true, text: 'sample', color: '#9c9' },
           ticks: { color: '#9c9' }, grid: { color: 'rgba(120, 200, 120, 0.15)' } },
      y: { type: 'linear', title: { display: true, text: 'ADC value', color: '#9c9' },
           ticks: { color: '#9c9' }, grid: { color: 'rgba(120, 200, 120, 0.15)' } },
    },
  },
});

function fillTraceChoices() {
  const boards = channelsSeen.boards.length ? channelsSeen.boards : [traceChoice.board];
  const bs = $('trace-board'), cs = $('trace-channel');
  if ([...bs.options].map((o) => o.value).join() !== boards.join()) {
    bs.replaceChildren(...boards.map((b) => new Option(b, b)));
  }
  if (cs.options.length !== 16) cs.replaceChildren(...[...Array(16).keys()].map((c) => new Option(c, c)));
  if (!boards.includes(traceChoice.board)) traceChoice.board = boards[0];
  bs.value = traceChoice.board;
  cs.value = traceChoice.channel;
}
$('trace-board').addEventListener('change', (e) => { traceChoice.board = Number(e.target.value); showTrace(); });
$('trace-channel').addEventListener('change', (e) => { traceChoice.channel = Number(e.target.value); showTrace(); });

async function showTrace() {
  const t = await getJson('/api/traces/' + traceChoice.board + '/' + traceChoice.channel);
  const info = $('trace-info');
  if (!t.available) {
    info.textContent = 'board ' + t.board + ' channel ' + t.channel + ': no trace yet';
    traceChart.data.datasets[0].data = [];
    traceChart.update('none');
    return;
  }
  traceChart.data.datasets[0].data = t.samples.map((y, x) => ({ x, y }));
  traceChart.update('none');
  const age = Math.max(0, Date.now() / 1000 - t.captured_at);
  info.textContent = 'board ' + t.board + ' channel ' + t.channel + ': ' + t.samples.length + ' samples' +
    (t.trace_samples > t.samples.length ? ' of ' + t.trace_samples : '') + ', energy word ' + t.trailer1 +
    ', ' + (age < 60 ? age.toFixed(1) + ' s ago' : fmtDuration(age) + ' ago');
  info.dataset.samples = t.samples.length;
}

/* Calibration and regions of interest */

const region = { first: null, last: null, info: null, infoFor: '' };

async function spectrumInfo() {
  if (!view.name) return null;
  if (region.infoFor !== view.name) {
    region.info = await getJson('/api/spectra/' + encodeURIComponent(view.name) + '/info').catch(() => null);
    region.infoFor = view.name;
  }
  return region.info;
}

// With a calibration the cell axis is labelled in keV.
async function showAxis() {
  const info = await spectrumInfo();
  const cal = info && info.calibration;
  plot.options.scales.x.title.text = cal ? 'energy (keV)  [keV = ' + cal.offset + ' + ' + cal.gain + ' x cell]' : 'cell';
  plot.options.scales.x.ticks.callback = cal ? (v) => (cal.offset + cal.gain * v).toFixed(1) : (v) => fmtInt(v);
  plot.update('none');
}

function fmtPm(v, e, digits) {
  return v === null || v === undefined ? '–' : v.toFixed(digits) + ' ± ' + (e ?? 0).toFixed(digits);
}

async function measureRegion() {
  const tbody = $('region').tBodies[0];
  if (!view.name || region.first === null || region.last === null) { tbody.replaceChildren(); return; }
  const r = await getJson('/api/spectra/' + encodeURIComponent(view.name) + '/region?first=' +
                          region.first + '&last=' + region.last);
  const cal = r.calibration;
  const rows = [
    ['region', 'cells ' + r.first + ' to ' + r.last + (cal ? ' (' + (cal.offset + cal.gain * r.first).toFixed(1) +
      ' to ' + (cal.offset + cal.gain * r.last).toFixed(1) + ' keV)' : '')],
    ['sum (gross counts)', fmtInt(r.sum)],
    ['background under the edge line', fmtInt(Math.round(r.background))],
    ['net area', fmtPm(r.net, r.net_error, 0)],
    ['centroid', fmtPm(r.centroid, r.centroid_error, 2) + ' cells' +
      (cal && r.centroid_kev !== null ? '   ' + fmtPm(r.centroid_kev, r.centroid_error_kev, 2) + ' keV' : '')],
    ['FWHM', fmtPm(r.fwhm, r.fwhm_error, 2) + ' cells' +
      (cal && r.fwhm_kev !== null ? '   ' + fmtPm(r.fwhm_kev, r.fwhm_error_kev, 2) + ' keV' : '')],
  ];
  tbody.replaceChildren(...rows.map(([k, v]) => {
    const tr = document.createElement('tr');
    tr.append(Object.assign(document.createElement('th'), { textContent: k }),
              Object.assign(document.createElement('td'), { textContent: v }));
    return tr;
  }));
  $('region').dataset.figures = JSON.stringify(r);
  $('region-info').textContent = r.centroid === null ? 'no counts above the background line in this region' :
    'background: the straight line between the mean counts of the region\'s edge cells';
  showRegionBox();
}

function showRegionBox() {
  const box = $('roi-box');
  if (region.first === null || !plot.scales.x) { box.hidden = true; return; }
  const a = plot.scales.x.getPixelForValue(region.first), b = plot.scales.x.getPixelForValue(region.last + 1);
  const lo = Math.max(plot.chartArea.left, Math.min(a, b)), hi = Math.min(plot.chartArea.right, Math.max(a, b));
  box.hidden = hi <= lo;
  box.style.left = lo + 'px';
  box.style.width = (hi - lo) + 'px';
}

function setRegion(first, last) {
  region.first = first;
  region.last = last;
  $('roi-first').value = first;
  $('roi-last').value = last;
  measureRegion().catch((e) => { $('region-info').textContent = e.message; });
}

$('roi-measure').addEventListener('click', () => {
  const a = wholeNumber($('roi-first').value), b = wholeNumber($('roi-last').value);
  if (a === null || b === null || b < a) { $('region-info').textContent = 'a region is two cell numbers, first ≤ last'; return; }
  setRegion(a, b);
});
if (wholeNumber(query.get('roi_first')) !== null && wholeNumber(query.get('roi_last')) !== null) {
  region.first = wholeNumber(query.get('roi_first'));
  region.last = wholeNumber(query.get('roi_last'));
  $('roi-first').value = region.first;
  $('roi-last').value = region.last;
}

// With "drag marks a region" a drag across the plot sets the region
// instead of zooming (the zoom handler above is told by the flag).
(() => {
  const area = $('plotbox');
  let start = null;
  area.addEventListener('mousedown', (e) => { if ($('roi-drag').checked) { start = e.offsetX; e.stopImmediatePropagation(); } }, true);
  window.addEventListener('mouseup', (e) => {
    if (start === null) return;
    const rect = area.getBoundingClientRect();
    const end = e.clientX - rect.left;
    const a = Math.floor(plot.scales.x.getValueForPixel(Math.min(start, end)));
    const b = Math.floor(plot.scales.x.getValueForPixel(Math.max(start, end)));
    start = null;
    if (b >= a && view.cells) setRegion(Math.max(0, a), Math.min(view.cells - 1, b));
  });
})();

$('export').addEventListener('click', () => {
  const a = document.createElement('a');
  a.href = '/api/spectra.h5' + (token ? '' : '');
  fetch('/api/spectra.h5', { headers: authHeaders() }).then(async (r) => {
    if (!r.ok) throw new Error((await r.json().catch(() => ({}))).message || r.statusText);
    const blob = await r.blob();
    a.href = URL.createObjectURL(blob);
    a.download = 'spectra-' + new Date().toISOString().replace(/[:.]/g, '-') + '.h5';
    a.click();
    $('region-info').textContent = 'spectra exported (' + fmtBytes(blob.size) + ')';
  }).catch((e) => { $('region-info').textContent = 'export: ' + e.message; });
});

// Control mode: a channel's spectrum, created and defined as zivida-ctl
// spectrum add does.
$('new-create').addEventListener('click', async () => {
  const board = Number($('new-board').value), channel = Number($('new-channel').value);
  const body = { board, channel, trailer: Number($('new-value').value), cells: Number($('new-cells').value),
                 shift: Number($('new-shift').value) };
  const cal = $('new-calibration').value.trim();
  if (cal) body.calibration = cal;
  const a = await send('POST', '/api/spectra', JSON.stringify(body), 'application/json');
  $('new-answer').textContent = a.message;
  $('new-answer').className = a.ok ? 'ok' : 'failed';
  if (a.ok && a.name) { spectraListedAt = 0; await tick(); choose(a.name); $('spectrum').value = a.name; }
});

/* The update loop */

function showError(e) {
  const box = $('error');
  box.hidden = !e;
  box.textContent = e ? 'zivida-ctl serve cannot be reached or refused a request: ' + e.message : '';
}

async function refreshSpectrum() {
  try {
    await showSpectrum();
    await showAxis();
    if (region.first !== null) await measureRegion();
  } catch (e) { $('spectrum-info').textContent = e.message; }
}

async function tick() {
  try {
    if (token && !control.actions) await loadActions().catch(() => {});
    showStatus(await getJson('/api/status'));
    showHistory(await getJson('/api/history'));
    showChannels(await getJson('/api/channels'));
    await showTrace().catch((e) => { $('trace-info').textContent = e.message; });
    if (Date.now() - spectraListedAt > 5000) {
      await listSpectra();
      spectraListedAt = Date.now();
    }
    showError(null);
  } catch (e) {
    showError(e);
  }
  await refreshSpectrum();
}

async function loop() {
  await tick();
  setTimeout(loop, 1000);
}
loop();
