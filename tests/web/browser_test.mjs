// The browser test of quaverly-web: a BX in quaverly-host broadcasts a tone,
// the gateway finds it, and Debian's chromium (headless, driven through the
// DevTools protocol by puppeteer-core) opens the page, presses play on that
// station and reads the page's own measurements of what its audio worklet
// played: frequency, level, underruns and buffer delay. They are judged
// here and printed as SOAK-FIGURE lines.
//
//   node browser_test.mjs --host HOST --bundle BUNDLE --web WEB [--seconds 20]
//                         [--screenshot FILE] [--puppeteer DIR] [--once] [--trace FILE] [--nice N]
//
// The browser's threads run at nice -10 (--nice N), as a desktop's sound programs do.
// A run with underruns but a right tone is made once more, as after a stall
// of the whole machine, unless --once is given. Every underrun is told with
// what was seen around it: the worklet's longest wait between arrivals and
// its lowest fill, the page's longest wait between audio messages, how late
// this program's own timer ran and the machine's CPU pressure, so a stall of
// the machine shows apart from one of the page; and, from the stamps the
// gateway and the page's worker put on each message, which link held up the
// message that ended it (the station, the gateway, the way to the page's
// worker, the worker, the way to the worklet, or the audio thread). Waits of
// 40 ms or more that did not run the buffer dry are tallied the same way.
// --trace writes every sample (four a second) and every such wait as a JSON line.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, appendFileSync } from "node:fs";
import { createRequire } from "node:module";
import { setPriority, tmpdir } from "node:os";
import { join } from "node:path";
import http from "node:http";

// "--name value", or "--name" alone (true) when another option or nothing follows.
const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) =>
    (a.startsWith("--") ? [...pairs, [a.slice(2), i + 1 < all.length && !all[i + 1].startsWith("--") ? all[i + 1] : true]] : pairs), []));
const seconds = Number(args.seconds || 20);
const toneHz = 1000, toneDb = -12, name = "Web Test Tone";
const bounds = { hz: 1.0, db: 0.5, delayMs: 100 };
const require = createRequire(join(args.puppeteer, "package.json"));
const puppeteer = require("puppeteer-core");

const children = [];
const scratch = mkdtempSync(join(tmpdir(), "qvweb-browser-"));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
function say(text) { process.stderr.write(`browser_test: ${text}\n`); }

function start(program, list, label) {
  const child = spawn(program, list, { stdio: ["ignore", "pipe", "pipe"] });
  child.output = "";
  child.stdout.on("data", (d) => { child.output += d; });
  child.stderr.on("data", (d) => { child.output += d; });
  child.label = label;
  children.push(child);
  return child;
}

async function until(what, test, ms) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(100)) {
    const value = await test();
    if (value) return value;
  }
  throw new Error(`no ${what} within ${ms / 1000} s`);
}

function fetchText(url) {
  return new Promise((resolve) => {
    http.get(url, (response) => {
      let body = "";
      response.on("data", (d) => { body += d; });
      response.on("end", () => resolve(body));
    }).on("error", () => resolve(""));
  });
}

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
const largest = (values) => values.reduce((a, b) => Math.max(a, b), 0);

// How late this program's own 10 ms timer ran, the worst since the last look:
// a machine that stalls everyone stalls this too.
const loop = { last: performance.now(), worst: 0 };
setInterval(() => {
  const now = performance.now();
  loop.worst = Math.max(loop.worst, now - loop.last - 10);
  loop.last = now;
}, 10).unref();
function takeLoopLateMs() { const worst = loop.worst; loop.worst = 0; return worst; }

// Microseconds some task waited for a CPU on this machine, in total (0 where
// the kernel does not tell).
function cpuPressureUs() {
  try {
    const m = /some avg10=\S+ avg60=\S+ avg300=\S+ total=(\d+)/.exec(readFileSync("/proc/pressure/cpu", "utf8"));
    return m ? Number(m[1]) : 0;
  } catch { return 0; }
}

// Which link held up the message that ended an underrun, or a wait of 40 ms
// or more: the longest of the hold-ups the page measured on its way, by name.
// (The way to the worker includes the worker's own stall, told beside it.)
const links = [["the station or the gateway's reading of it", "stationReadGapMs"], ["the gateway's fan-out", "gatewayWaitMs"],
               ["the way from the gateway's write to the worker", "toWorkerMs"], ["the worker's own thread", "workerLateMs"],
               ["the way from the worker to the worklet", "toWorkletMs"], ["the audio thread's renders", "renderPauseMs"]];
function heldUpBy(s) {
  const known = links.filter(([, key]) => typeof s[key] === "number");
  if (!known.length || s.wallWaitMs === null) return "unknown";
  // Three links or more held up for most of the wait (the audio thread and the
  // real-time gateway among them, as a rule): the whole machine stood still.
  if (known.filter(([, key]) => s[key] >= 0.6 * s.wallWaitMs).length >= 3) return "the whole machine";
  return known.sort((a, b) => s[b[1]] - s[a[1]])[0][0];
}
function tellStall(s, around) {
  const ms = (v) => (v === null || v === undefined ? "?" : v.toFixed(1));
  const sum = (key) => (around.some((a) => a[key] === undefined) ? null : around.reduce((n, a) => n + a[key], 0));
  const held = heldUpBy(s);
  say(`${s.kind === "underrun" ? "underrun" : "long wait"}${s.settled ? "" : " (first second)"} at ${s.at.toFixed(2)} s: ` +
      `the buffer had waited ${ms(s.waitMs)} ms of audio (${ms(s.wallWaitMs)} ms of wall clock) since a message left it ` +
      `${ms(s.fillAtArrivalMs)} ms full, and held ${ms(s.lowMs)} ms; ` +
      `renders paused ${ms(s.renderPauseMs)} ms at most. The message that ended it: station reads ${ms(s.stationReadGapMs)} ms apart, ` +
      `its newest block ${ms(s.gatewayWaitMs)} ms in the gateway, ${ms(s.toWorkerMs)} ms to the worker (its timer ${ms(s.workerLateMs)} ms late), ` +
      `${ms(s.toWorkletMs)} ms on to the worklet; longest hold-up: ${held}. In the last half second the worker ` +
      `thread ran ${ms(sum("workerRunMs"))} ms and waited ${ms(sum("workerQueueMs"))} ms for a CPU; tasks waited ` +
      `${ms(sum("cpuWaitMs"))} ms for a CPU machine-wide`);
}

// The browser's threads that carry the stream to the page run at the
// priority a desktop gives a program's sound: nice -10 (--nice N), where this
// user may raise them. They are the network service (its main and IO
// threads), each process's IO thread (which moves the messages between
// processes) and the page's socket worker; the audio threads ask for real
// time themselves, and everything else (the page's main thread, drawing,
// compositing) stays at normal priority. On a machine busy with builds, the
// stream then waits for a core as on a desktop, not behind every compiler.
// The browser sets its threads' nice values itself as they start, so this is
// done again every second, for the browser and every process under it.
const priority = { root: 0, nice: Number(args.nice ?? -10), raised: 0, refused: 0, worker: null };
// The page's socket worker thread's time on a CPU and waiting for one (ms, in
// total, from the kernel's schedstat), or null: a worker that stalled while
// neither shows where a lock or the browser held it.
function workerTimes() {
  try {
    const [run, wait] = readFileSync(priority.worker, "utf8").split(" ").map(Number);
    return { run: run / 1e6, wait: wait / 1e6 };
  } catch { return null; }
}
function statOf(path) {
  try { return readFileSync(path, "utf8").replace(/^.*\) /, "").split(" "); } catch { return null; }
}
function raisePriority() {
  if (!priority.root) return;
  const parents = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = statOf(`/proc/${entry}/stat`);
    if (stat) parents.set(Number(entry), Number(stat[1]));
  }
  const tree = new Set([priority.root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, parent] of parents) if (!tree.has(pid) && tree.has(parent)) { tree.add(pid); grew = true; }
  }
  for (const pid of tree) {
    let tasks = [], network = false;
    try {
      tasks = readdirSync(`/proc/${pid}/task`);
      network = readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("--utility-sub-type=network.");
    } catch { continue; }
    for (const tid of tasks) {
      let name = "";
      try { name = readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim(); } catch { continue; }
      if (name === "DedicatedWorker") priority.worker = `/proc/${pid}/task/${tid}/schedstat`;
      if (!(name === "DedicatedWorker" || name.startsWith("Chrome_ChildIO") || (network && tid === String(pid)))) continue;
      const stat = statOf(`/proc/${pid}/task/${tid}/stat`);
      // Fields 19 and 41 of stat: the nice value and the policy (0: normal time sharing).
      if (!stat || stat[38] !== "0" || Number(stat[16]) <= priority.nice) continue;
      try { setPriority(Number(tid), priority.nice); priority.raised++; } catch { priority.refused++; }
    }
  }
}

// Plays the station in a fresh page for `seconds` and reads the page's figures.
async function measure(browser, url, sid) {
  const page = await browser.newPage();
  await page.setViewport({ width: 760, height: 900, deviceScaleFactor: 1 });
  page.on("pageerror", (error) => say(`page error: ${error.message}`));
  await page.goto(url, { waitUntil: "load" });
  const button = await page.waitForSelector(`li[data-sid="${sid}"] button`, { timeout: 20000 });
  raisePriority();
  await button.click();
  await until("playing page", () => page.evaluate(() => window.quaverly.figures && window.quaverly.figures.playing), 15000);
  const samples = [];
  const clockStart = await page.evaluate(() => window.quaverly.clock);
  await page.evaluate(() => window.quaverly.takeAudioGapMs());
  takeLoopLateMs();
  let pressure = cpuPressureUs();
  if (args.trace) writeFileSync(args.trace, "");
  const started = Date.now();
  let told = 0, lastStalls = [];
  const blamed = {}, waits = {};
  const tell = (stalls, all) => {
    for (const [i, s] of (stalls || []).entries()) {
      // A stall is told once the message that ended it came (or a later stall, or the end).
      if (s.n <= told) continue;
      if (!all && i === stalls.length - 1 && s.stationReadGapMs === null) break;
      told = s.n;
      const link = heldUpBy(s);
      // Every underrun is told, and waits long enough to have nearly been one.
      if (s.kind === "underrun" || s.wallWaitMs >= 60) tellStall(s, samples.slice(-2));
      if (args.trace) appendFileSync(args.trace, JSON.stringify({ stall: s, link }) + "\n");
      const tally = s.kind === "underrun" ? blamed : waits;
      if (s.settled) tally[link] = (tally[link] || 0) + 1;
    }
  };
  raisePriority();
  let times = workerTimes();
  while (Date.now() - started < seconds * 1000) {
    await sleep(250);
    if (samples.length % 4 === 0) raisePriority();
    const timesNow = workerTimes();
    const worker = times && timesNow ? { workerRunMs: timesNow.run - times.run, workerQueueMs: timesNow.wait - times.wait } : {};
    times = timesNow;
    const [figures, socketGapMs] = await page.evaluate(() => [window.quaverly.figures, window.quaverly.takeAudioGapMs()]);
    const now = cpuPressureUs();
    const { stalls, ...rest } = figures;
    lastStalls = stalls;
    const sample = { t: (Date.now() - started) / 1000, ...rest, socketGapMs, loopLateMs: takeLoopLateMs(), ...worker,
                     cpuWaitMs: (now - pressure) / 1000 };
    pressure = now;
    samples.push(sample);
    if (args.trace) appendFileSync(args.trace, JSON.stringify(sample) + "\n");
    const before = samples.length > 1 ? samples[samples.length - 2] : null;
    if (before && sample.underruns > before.underruns)
      say(`${sample.underruns - before.underruns} underrun(s), the last ${sample.underrunAt.toFixed(2)} s after the start ` +
          `when the worklet had waited ${sample.underrunWaitMs.toFixed(1)} ms for a block; in the quarter second ` +
          `before ${sample.t.toFixed(2)} s the socket waited ${socketGapMs.toFixed(1)} ms at most, this program's timer ` +
          `ran ${sample.loopLateMs.toFixed(1)} ms late, tasks waited ${sample.cpuWaitMs.toFixed(0)} ms for a CPU`);
    tell(stalls, false);
  }
  tell(lastStalls, true);
  const clockEnd = await page.evaluate(() => window.quaverly.clock);
  say(`audio clock ran ${((clockEnd.audio - clockStart.audio) / (clockEnd.page - clockStart.page)).toFixed(5)} ` +
      `of the page's; output latency ${(clockEnd.outputLatency * 1000).toFixed(1)} ms, base ${(clockEnd.baseLatency * 1000).toFixed(1)} ms`);
  const settled = samples.filter((s) => s.t >= 1.0);
  // Half-second windows of the worklet that began after the first second.
  const steady = samples.filter((s) => s.t >= 1.75);
  const result = {
    page,
    hz: median(settled.filter((s) => s.frequency).map((s) => s.frequency)),
    db: median(settled.filter((s) => s.levelDb !== null).map((s) => s.levelDb)),
    // Over the whole run from the page's own figures (the page keeps only its last 15 s).
    delayMs: median(settled.filter((s) => s.playing).map((s) => s.delayMs)),
    underruns: samples[samples.length - 1].settledUnderruns,
    gapMs: largest(steady.map((s) => s.gapMs || 0)),
    lowMs: steady.reduce((low, s) => (s.lowMs === null || s.lowMs === undefined ? low : Math.min(low, s.lowMs)), Infinity),
    socketGapMs: largest(steady.map((s) => s.socketGapMs)),
    loopLateMs: largest(steady.map((s) => s.loopLateMs)),
    late: samples[samples.length - 1].late,
    restarts: samples[samples.length - 1].restarts,
    recentres: samples[samples.length - 1].recentres,
    blocks: samples[samples.length - 1].blocks,
    blamed: Object.entries(blamed).map(([link, n]) => `${n}: ${link}`).join("; ") || "-",
    waits: Object.entries(waits).map(([link, n]) => `${n}: ${link}`).join("; ") || "-",
  };
  return result;
}

let failed = false;
let browser = null;
try {
  const bx = start(args.host, ["--bundle", args.bundle, "--class", "BX", "--broadcast", "on", "--input", "tone",
                               "--tone", String(toneHz), "--level", String(toneDb), "--name", name,
                               "--seconds", String(seconds * 2 + 90)], "quaverly-host");
  const web = start(args.web, ["--listen", "127.0.0.1:0"], "quaverly-web");
  const url = await until("address from quaverly-web", () => {
    const m = /open (http:\/\/127\.0\.0\.1:\d+\/)/.exec(web.output);
    return m && m[1];
  }, 10000);
  const station = await until("station in /status", async () => {
    const status = await fetchText(url + "status");
    try {
      return JSON.parse(status).stations.find((s) => s.name === name);
    } catch { return null; }
  }, 30000);
  say(`station ${station.sid} found at ${url}`);

  browser = await puppeteer.launch({
    executablePath: args.chromium || "/usr/bin/chromium",
    headless: true,
    userDataDir: join(scratch, "profile"),
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--autoplay-policy=no-user-gesture-required"],
  });
  priority.root = browser.process().pid;
  let run = await measure(browser, url, station.sid);
  // A stall of the whole machine shows as underruns with a sound that is
  // otherwise right: such a run is made once more; anything else fails at once.
  const soundRight = Math.abs(run.hz - toneHz) <= bounds.hz && Math.abs(run.db - toneDb) <= bounds.db;
  if (run.underruns > 0 && soundRight && !args.once) {
    say(`${run.underruns} underruns after the first second; measuring once more`);
    await run.page.close();
    run = await measure(browser, url, station.sid);
  }
  if (args.screenshot) await run.page.screenshot({ path: args.screenshot });
  const status = JSON.parse(await fetchText(url + "status"));
  const figures = [
    ["tone_hz", run.hz.toFixed(3), `${toneHz}±${bounds.hz}`, Math.abs(run.hz - toneHz) <= bounds.hz],
    ["level_dbfs", run.db.toFixed(3), `${toneDb}±${bounds.db}`, Math.abs(run.db - toneDb) <= bounds.db],
    ["underruns_after_first_second", run.underruns, "0", run.underruns === 0],
    ["delay_median_ms", run.delayMs.toFixed(1), `<=${bounds.delayMs}`, run.delayMs <= bounds.delayMs],
    ["late_blocks", run.late, "-", true],
    ["longest_wait_for_a_block_ms", run.gapMs.toFixed(1), "-", true],
    ["lowest_fill_ms", run.lowMs.toFixed(1), "-", true],
    ["longest_wait_at_the_socket_ms", run.socketGapMs.toFixed(1), "-", true],
    ["test_timer_worst_lateness_ms", run.loopLateMs.toFixed(1), "-", true],
    ["gateway_dropped_blocks", status.clientList.reduce((n, c) => n + c.dropped, 0), "-", true],
    ["underruns_held_up_by", run.blamed, "-", true],
    ["waits_of_40ms_held_up_by", run.waits, "-", true],
  ];
  for (const [figure, value, bound, pass] of figures) {
    console.log(`SOAK-FIGURE|web_browser_${seconds}s|${figure}|${value}|${bound}|${pass ? "pass" : "FAIL"}`);
    if (!pass) failed = true;
  }
  say(`${run.blocks} blocks, ${run.restarts} restarts, ${run.recentres} re-centres, ${run.late} late`);
  say(priority.raised ? `the browser's threads were raised to nice ${priority.nice} ${priority.raised} times` +
                        (priority.refused ? ` (${priority.refused} refused)` : "")
                      : `the browser's threads ran at the priority they had (${priority.refused} raises refused)`);
} catch (error) {
  failed = true;
  say(`error: ${error.message}`);
  for (const child of children) say(`${child.label} said:\n${child.output}`);
} finally {
  if (browser) await browser.close().catch(() => {});
  for (const child of children) child.kill("SIGTERM");
  await sleep(300);
  rmSync(scratch, { recursive: true, force: true });
}
console.log(failed ? "0 passed, 1 failed" : "1 passed, 0 failed");
process.exit(failed ? 1 : 0);
