// The test front end: calls the gateway's HTTP APIs on the page's own origin and shows the answers.
// Everything a device reports (names, ids) is put on the page as text, never as markup.
"use strict";

// The nine play URLs of a live view, in the order the access service writes them.
const PLAY_URL_FIELDS = ["rtsp_url", "rtmp_url", "hls_url", "http_flv_url", "ws_flv_url", "http_ts_url",
                         "ws_ts_url", "http_fmp4_url", "ws_fmp4_url"];

const PTZ_COMMANDS = [["PTZ_UP", "Up"], ["PTZ_DOWN", "Down"], ["PTZ_LEFT", "Left"], ["PTZ_RIGHT", "Right"],
                      ["PTZ_ZOOM_IN", "Zoom in"], ["PTZ_ZOOM_OUT", "Zoom out"]];

const state = { device: "", channel: "", stream: "" };

function $(id) { return document.getElementById(id); }

function log(text, failed) {
  const li = document.createElement("li");
  li.textContent = new Date().toLocaleTimeString() + " " + text;
  if (failed) li.className = "error";
  $("log").prepend(li);
}

// POSTs a JSON body; resolves to the parsed answer, or rejects with a readable reason.
async function call(path, body) {
  let response;
  try {
    response = await fetch(path, { method: "POST", headers: { "Content-Type": "application/json" },
                                   body: JSON.stringify(body) });
  } catch (e) {
    log(path + ": " + e, true);
    throw e;
  }
  const text = await response.text();
  if (!response.ok) {
    log(path + ": HTTP " + response.status + " " + text, true);
    throw new Error("HTTP " + response.status);
  }
  const answer = JSON.parse(text);
  const ctx = answer.context || {};
  const code = ctx.errcode !== undefined ? ctx.errcode : ctx.err_code;
  const msg = ctx.errmsg !== undefined ? ctx.errmsg : ctx.err_msg;
  log(path + " " + JSON.stringify(body) + " -> " + code + " " + msg, code !== 0 && code !== undefined);
  return { answer, code, msg };
}

function cell(row, text, className) {
  const td = document.createElement("td");
  td.textContent = text === undefined || text === null ? "" : String(text);
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

function button(parent, label, onClick, id) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = label;
  if (id) b.id = id;
  b.addEventListener("click", onClick);
  parent.appendChild(b);
  return b;
}

async function loadDevices() {
  const { answer } = await call("/gbs/device", { op: "OP_QUERY" });
  const body = $("devices").querySelector("tbody");
  body.replaceChildren();
  const devices = (answer.device || []).slice().sort((a, b) => a.id.localeCompare(b.id));
  for (const d of devices) {
    const row = document.createElement("tr");
    row.dataset.deviceId = d.id;
    cell(row, d.id);
    cell(row, d.name);
    cell(row, d.remote_ip ? d.remote_ip + ":" + d.remote_port : "");
    cell(row, d.stream_mode);
    cell(row, d.online ? "ON" : "OFF", d.online ? "on status" : "off status");
    button(cell(row, ""), "Channels", () => loadChannels(d.id));
    body.appendChild(row);
  }
  $("devices-summary").textContent = devices.length + " of " + answer.total_count + " devices";
}

async function loadChannels(deviceId) {
  state.device = deviceId;
  $("channels-device").textContent = deviceId;
  $("channels-section").hidden = false;
  const { answer } = await call("/gbs/channel", { op: "OP_QUERY", param: { device_id: deviceId } });
  const body = $("channels").querySelector("tbody");
  body.replaceChildren();
  for (const c of answer.channel || []) {
    const row = document.createElement("tr");
    row.dataset.channelId = c.id;
    cell(row, c.id);
    cell(row, c.name);
    cell(row, c.status, c.status === "ON" ? "on" : "off");
    const live = cell(row, "");
    button(live, "Start", () => startLive(c.id), "start-" + c.id);
    button(live, "Stop", () => stopLive(c.id), "stop-" + c.id);
    button(cell(row, ""), "PTZ", () => showPtz(c.id), "ptz-" + c.id);
    button(cell(row, ""), "Records", () => showRecords(c.id), "records-" + c.id);
    body.appendChild(row);
  }
}

async function startLive(channelId) {
  state.channel = channelId;
  $("live-section").hidden = false;
  $("live-channel").textContent = channelId;
  $("live-status").textContent = "starting...";
  $("play-urls").replaceChildren();
  const { answer, code, msg } = await call("/kq/channel",
                                           { op: "OP_START", device_id: state.device, channel: { id: channelId } });
  $("live-status").textContent = code + " " + msg;
  const info = answer.info || {};
  state.stream = info.stream || "";
  if (code !== 0) return;
  for (const field of PLAY_URL_FIELDS) {
    if (!info[field]) continue;
    const li = document.createElement("li");
    li.dataset.field = field;
    li.textContent = field + ": " + info[field];
    $("play-urls").appendChild(li);
  }
}

async function stopLive(channelId) {
  const { code, msg } = await call("/kq/channel", { op: "OP_STOP", device_id: state.device, channel: { id: channelId },
                                                    stream: channelId === state.channel ? state.stream : "" });
  $("live-status").textContent = "stopped: " + code + " " + msg;
  if (code === 0) $("play-urls").replaceChildren();
}

function showPtz(channelId) {
  state.channel = channelId;
  $("ptz-section").hidden = false;
  $("ptz-channel").textContent = channelId;
  const buttons = $("ptz-buttons");
  buttons.replaceChildren();
  for (const [command, label] of PTZ_COMMANDS) {
    button(buttons, label, () => ptz(channelId, command), "ptz-cmd-" + command);
  }
}

async function ptz(channelId, command) {
  const duration = Number($("ptz-duration").value) || 0;
  const { code, msg } = await call("/kq/channel/ptz", { device_id: state.device,
                                                        control: { channel_id: channelId, command, duration } });
  $("ptz-status").textContent = command + ": " + code + " " + msg;
}

function showRecords(channelId) {
  state.channel = channelId;
  $("records-section").hidden = false;
  $("records-channel").textContent = channelId;
  $("records").querySelector("tbody").replaceChildren();
  $("records-status").textContent = "";
}

async function queryRecords(event) {
  event.preventDefault();
  $("records-status").textContent = "querying...";
  const { answer, code, msg } = await call("/kq/device_record", {
    op: "OP_QUERY", device_id: state.device, channel_id: state.channel,
    start_time: $("records-start").value, end_time: $("records-end").value });
  $("records-status").textContent = code + " " + msg;
  const body = $("records").querySelector("tbody");
  body.replaceChildren();
  const records = (answer.record || []).slice().sort((a, b) => a.start_time.localeCompare(b.start_time));
  for (const r of records) {
    const row = document.createElement("tr");
    cell(row, r.filename);
    cell(row, r.start_time);
    cell(row, r.duration_s);
    cell(row, r.path);
    body.appendChild(row);
  }
}

$("refresh-devices").addEventListener("click", loadDevices);
$("records-form").addEventListener("submit", queryRecords);
loadDevices();
