// The status page of the admin endpoint: one self-contained HTML page that polls /status.
#include "host/status_page.h"

#include <string>

#include "host/dependency_versions.h"

// Everything the page needs is in it (style, script, chart drawn as SVG paths): it loads
// nothing else, so it works on a machine without internet access and under a strict policy.
static const char STATUS_PAGE[] = R"page(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>quorvel-proxy</title>
<link rel="icon" href="data:,">
<style>
:root { color-scheme: light dark; --fg: #1d232a; --muted: #5b6570; --bg: #f6f7f9; --card: #fff;
        --line: #dfe3e8; --ok: #13795b; --bad: #b42318; --accent: #2463eb; }
@media (prefers-color-scheme: dark) {
  :root { --fg: #e6e9ed; --muted: #9aa4ae; --bg: #111417; --card: #1a1f24; --line: #2c333b;
          --ok: #3ccf91; --bad: #ff6b5f; --accent: #6f9bff; }
}
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; color: var(--fg);
       background: var(--bg); }
main { max-width: 72rem; margin: 0 auto; padding: 1rem; }
header { display: flex; flex-wrap: wrap; align-items: baseline; gap: .5rem 1rem; margin-bottom: 1rem; }
h1 { font-size: 1.3rem; margin: 0; }
h2 { font-size: 1rem; margin: 0 0 .5rem; }
footer { color: var(--muted); font-size: .85rem; margin-top: 1rem; }
.badge { padding: .1rem .6rem; border-radius: 1rem; font-weight: 600; color: #fff; background: var(--muted); }
.badge.running { background: var(--ok); }
.badge.stopped, .badge.unreachable, .badge.unreadable { background: var(--bad); }
#updated { color: var(--muted); font-size: .85rem; margin-left: auto; }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(10rem, 1fr)); gap: .75rem; }
.card, section { background: var(--card); border: 1px solid var(--line); border-radius: .5rem; padding: .75rem 1rem; }
.card .label { color: var(--muted); font-size: .8rem; }
.card .value { font-size: 1.4rem; font-weight: 600; font-variant-numeric: tabular-nums; overflow-wrap: anywhere; }
section { margin-top: .75rem; }
.scroll { overflow-x: auto; }
table { border-collapse: collapse; width: 100%; font-variant-numeric: tabular-nums; }
th, td { text-align: left; padding: .35rem .6rem; border-bottom: 1px solid var(--line); white-space: nowrap; }
th { color: var(--muted); font-weight: 500; font-size: .8rem; }
td.num, th.num { text-align: right; }
td.text { white-space: pre; max-width: 16rem; overflow: hidden; text-overflow: ellipsis; }
td.errors-nonzero { color: var(--bad); font-weight: 600; }
tr.target td { font-size: .85rem; color: var(--muted); }
tr.target td:nth-child(2) { padding-left: 1.4rem; }
tr.target td.state-up { color: var(--ok); font-weight: 600; }
tr.target td.state-down { color: var(--bad); font-weight: 600; }
svg { display: block; width: 100%; height: 10rem; }
#chart-line { fill: none; stroke: var(--accent); stroke-width: 2; vector-effect: non-scaling-stroke; }
#chart-area { fill: var(--accent); opacity: .15; }
.axis { display: flex; justify-content: space-between; color: var(--muted); font-size: .8rem; }
#problem { color: var(--bad); font-weight: 600; }
#problem:empty, #last-error-row[hidden] { display: none; }
</style>
</head>
<body>
<main>
<header>
  <h1>quorvel-proxy</h1>
  <span id="state" class="badge">loading</span>
  <span id="updated"></span>
</header>
<p id="problem"></p>
<div class="cards">
  <div class="card"><div class="label">listening on port</div><div class="value" id="listen-port">-</div></div>
  <div class="card"><div class="label">TLS</div><div class="value" id="tls">-</div></div>
  <div class="card"><div class="label">redirect port</div><div class="value" id="redirect-port">-</div></div>
  <div class="card"><div class="label">connections now</div><div class="value" id="active">-</div></div>
  <div class="card"><div class="label">connections in total</div><div class="value" id="total">-</div></div>
  <div class="card"><div class="label">connections per second</div><div class="value" id="rate">-</div></div>
</div>
<section>
  <h2>Connections per second, last 5 minutes <span id="chart-max"></span></h2>
  <svg id="chart" viewBox="0 0 300 100" preserveAspectRatio="none" role="img" aria-label="connections per second">
    <path id="chart-area" d=""></path><path id="chart-line" d=""></path>
  </svg>
  <div class="axis"><span>5 min ago</span><span>now</span></div>
</section>
<section>
  <h2>Routes</h2>
  <div class="scroll">
  <table id="routes">
    <thead><tr><th class="num">#</th><th>host</th><th>prefix</th><th>backend</th><th class="num">hits</th>
      <th class="num">errors</th><th class="num">hits/s</th><th class="num">errors/s</th></tr></thead>
    <tbody></tbody>
  </table>
  </div>
</section>
<section id="sites-row" hidden>
  <h2>Sites</h2>
  <div class="scroll">
  <table id="sites">
    <thead><tr><th>server names</th><th>certificate</th><th>expires</th></tr></thead>
    <tbody></tbody>
  </table>
  </div>
</section>
<section id="last-error-row" hidden><h2>Last error</h2><div id="last-error"></div></section>
<footer id="versions">@DEPENDENCY_VERSIONS@</footer>
</main>
<script>
"use strict";
// Polls the report once a second and keeps five minutes of connection rates for the chart.
const POLL_MS = 1000;
const WINDOW_SECONDS = 300;
const CHART_WIDTH = 300, CHART_HEIGHT = 100;
let previous = null;   // the last report and when it arrived
const samples = [];    // {at, rate}: connections per second between two reports

function show(id, value) { document.getElementById(id).textContent = value; }

// Change per second between two counter readings; "-" without a previous reading.
function perSecond(now, before, seconds) {
  if (before === undefined || seconds <= 0 || now < before) return "-";
  return ((now - before) / seconds).toFixed(1);
}

function cell(row, value, className) {
  const td = row.insertCell();
  td.textContent = value;
  if (className) td.className = className;
  return td;
}

function renderRoutes(routes, before, seconds) {
  const body = document.querySelector("#routes tbody");
  body.replaceChildren();
  routes.forEach((route, i) => {
    const old = before ? before[i] : undefined;
    const row = body.insertRow();
    cell(row, String(i), "num");
    cell(row, route.host === "" ? "*" : route.host, "text");
    cell(row, route.path_prefix, "text");
    const targets = route.targets || [];
    // An IPv6 address in brackets, as the metrics write it.
    const ip = route.target_ip.includes(":") ? "[" + route.target_ip + "]" : route.target_ip;
    cell(row, targets.length > 0 ? targets.length + " backends" : ip + ":" + route.target_port, "text");
    cell(row, String(route.hits), "num");
    cell(row, String(route.errors), route.errors > 0 ? "num errors-nonzero" : "num");
    cell(row, perSecond(route.hits, old && old.hits, seconds), "num");
    cell(row, perSecond(route.errors, old && old.errors, seconds), "num");
    // Each backend of a route with targets on a row of its own under the route.
    const oldTargets = old && old.targets && old.targets.length === targets.length ? old.targets : [];
    targets.forEach((target, t) => {
      const was = oldTargets[t];
      const sub = body.insertRow();
      sub.className = "target " + (target.up ? "up" : "down");
      cell(sub, "", "num");
      cell(sub, target.up ? "up" : "down", "text state-" + (target.up ? "up" : "down"));
      cell(sub, "weight " + target.weight, "text");
      cell(sub, (target.ip.includes(":") ? "[" + target.ip + "]" : target.ip) + ":" + target.port, "text");
      cell(sub, String(target.hits), "num");
      cell(sub, String(target.errors), target.errors > 0 ? "num errors-nonzero" : "num");
      cell(sub, perSecond(target.hits, was && was.hits, seconds), "num");
      cell(sub, perSecond(target.errors, was && was.errors, seconds), "num");
    });
  });
}

function renderChart(now) {
  while (samples.length > 0 && samples[0].at < now - WINDOW_SECONDS) samples.shift();
  const top = Math.max(1, ...samples.map(s => s.rate));
  const points = samples.map(s => {
    const x = CHART_WIDTH - (now - s.at) / WINDOW_SECONDS * CHART_WIDTH;
    const y = CHART_HEIGHT - s.rate / top * CHART_HEIGHT * 0.95;
    return x.toFixed(2) + "," + y.toFixed(2);
  });
  const line = points.length > 0 ? "M" + points.join(" L") : "";
  document.getElementById("chart-line").setAttribute("d", line);
  document.getElementById("chart-area").setAttribute("d", points.length > 1
    ? line + " L" + points[points.length - 1].split(",")[0] + "," + CHART_HEIGHT +
      " L" + points[0].split(",")[0] + "," + CHART_HEIGHT + " Z" : "");
  document.getElementById("chart").dataset.samples = samples.length;
  show("chart-max", "(top of the chart: " + top.toFixed(1) + "/s)");
}

// The sites of tls_sites with their certificates' expiry; the section stays hidden without them.
function renderSites(sites) {
  document.getElementById("sites-row").hidden = !Array.isArray(sites);
  if (!Array.isArray(sites)) return;
  const body = document.getElementById("sites").tBodies[0];
  body.replaceChildren();
  for (const site of sites) {
    const row = body.insertRow();
    cell(row, site.server_names.length > 0 ? site.server_names.join(", ") : "(other names)");
    cell(row, site.tls_cert);
    cell(row, site.not_after !== "" ? site.not_after : "cannot be read");
  }
}

function render(report, now) {
  const seconds = previous ? now - previous.at : 0;
  const before = previous ? previous.report : null;
  const state = document.getElementById("state");
  state.textContent = report.running ? "running" : "stopped";
  state.className = "badge " + state.textContent;
  show("listen-port", String(report.listen_port));
  show("tls", report.tls ? "on" : "off");
  show("redirect-port", report.redirect_port > 0 ? String(report.redirect_port) : "none");
  show("active", String(report.active_connections));
  show("total", String(report.total_connections));
  const rate = perSecond(report.total_connections, before ? before.total_connections : undefined, seconds);
  show("rate", rate);
  if (rate !== "-") samples.push({at: now, rate: Number(rate)});
  renderRoutes(report.routes, before && before.routes.length === report.routes.length ? before.routes : null, seconds);
  renderChart(now);
  renderSites(report.sites);
  document.getElementById("last-error-row").hidden = report.last_error === "";
  show("last-error", report.last_error);
  show("problem", "");
  show("updated", "updated " + new Date().toLocaleTimeString());
  previous = {report: report, at: now};
}

// The numbers shown stay as last read; the badge and the line above them say what went wrong.
function problem(what, badge) {
  show("problem", what);
  const state = document.getElementById("state");
  state.textContent = badge;
  state.className = "badge " + badge;
}

async function poll() {
  try {
    const response = await fetch("status", {cache: "no-store"});
    const body = await response.text();
    if (!response.ok) {
      problem("GET /status answered " + response.status, "unreachable");
    } else {
      let report = null;
      try { report = JSON.parse(body); } catch (error) { problem("the status report is not valid JSON: " + error.message, "unreadable"); }
      if (report !== null) render(report, performance.now() / 1000);
    }
  } catch (error) {
    problem("the admin endpoint does not answer: " + error.message, "unreachable");
  }
  setTimeout(poll, POLL_MS);
}
poll();
</script>
</body>
</html>
)page";

// Where the page names the libraries; their version texts hold no markup characters.
static const char VERSIONS_MARK[] = "@DEPENDENCY_VERSIONS@";

const char *status_page_html()
{
    // Built once, on the first request; the versions do not change while the program runs.
    static const std::string page = [] {
        std::string text = STATUS_PAGE;
        text.replace(text.find(VERSIONS_MARK), sizeof VERSIONS_MARK - 1, dependency_versions());
        return text;
    }();
    return page.c_str();
}
