// Voice talk from the browser: asks the access service for a talk, opens its websocket and sends the
// microphone as G.711 A-law (8000 Hz, mono, one byte per sample), encoded here in the page.
"use strict";

const TALK_RATE = 8000;
// Samples per websocket message: 20 ms of audio.
const FRAME_SAMPLES = 160;

// `generation` counts starts and stops: an answer or a socket of an earlier one finds it changed.
const talk = { ws: null, stream: null, context: null, node: null, pending: [], bytes: 0, generation: 0 };

function $(id) { return document.getElementById(id); }

function log(text, failed) {
  const li = document.createElement("li");
  li.textContent = new Date().toLocaleTimeString() + " " + text;
  if (failed) li.className = "error";
  $("log").prepend(li);
}

function setStatus(text) { $("talk-status").textContent = text; }

// Upper ends of the eight A-law segments, on the 13-bit magnitude.
const ALAW_SEG_END = [0x1f, 0x3f, 0x7f, 0xff, 0x1ff, 0x3ff, 0x7ff, 0xfff];

// One 16-bit linear sample to its A-law byte (ITU-T G.711): sign, 3-bit segment, 4-bit step, with
// the even bits inverted.
function alawEncode(sample) {
  let pcm = sample >> 3;
  let mask;
  if (pcm >= 0) {
    mask = 0xd5;
  } else {
    mask = 0x55;
    pcm = -pcm - 1;
  }
  let seg = 0;
  while (seg < 8 && pcm > ALAW_SEG_END[seg]) seg++;
  if (seg >= 8) return 0x7f ^ mask;
  let value = seg << 4;
  value |= (seg < 2 ? pcm >> 1 : pcm >> seg) & 0x0f;
  return value ^ mask;
}

// Float samples at `fromRate` down to 8 kHz by averaging each output sample's span.
function resample(input, fromRate) {
  if (fromRate === TALK_RATE) return input;
  const ratio = fromRate / TALK_RATE;
  const out = new Float32Array(Math.floor(input.length / ratio));
  for (let i = 0; i < out.length; i++) {
    const start = Math.floor(i * ratio);
    const end = Math.min(input.length, Math.floor((i + 1) * ratio));
    let sum = 0;
    for (let k = start; k < end; k++) sum += input[k];
    out[i] = end > start ? sum / (end - start) : 0;
  }
  return out;
}

function sendAudio(samples) {
  let peak = 0;
  for (const s of samples) {
    const clipped = Math.max(-1, Math.min(1, s));
    peak = Math.max(peak, Math.abs(clipped));
    talk.pending.push(alawEncode(Math.round(clipped * 32767)));
  }
  $("talk-level").textContent = peak.toFixed(2);
  while (talk.pending.length >= FRAME_SAMPLES && talk.ws && talk.ws.readyState === WebSocket.OPEN) {
    const frame = Uint8Array.from(talk.pending.splice(0, FRAME_SAMPLES));
    talk.ws.send(frame);
    talk.bytes += frame.length;
    $("talk-bytes").textContent = String(talk.bytes);
  }
}

// The talk's websocket URL as shown on the page: its secret is the caller's alone.
function shownUrl(url) { return url.replace(/([?&]secret=)[^&]*/, "$1…"); }

async function startMicrophone(ws) {
  const stream = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1 }, video: false });
  if (talk.ws !== ws) {
    // The talk ended or was restarted while the browser asked for the microphone.
    stream.getTracks().forEach((t) => t.stop());
    return;
  }
  talk.stream = stream;
  // Ask for 8 kHz; a browser that keeps its own rate is resampled here.
  try {
    talk.context = new AudioContext({ sampleRate: TALK_RATE });
  } catch (e) {
    talk.context = new AudioContext();
  }
  const source = talk.context.createMediaStreamSource(talk.stream);
  talk.node = talk.context.createScriptProcessor(1024, 1, 1);
  talk.node.onaudioprocess = (event) => {
    sendAudio(resample(event.inputBuffer.getChannelData(0), talk.context.sampleRate));
  };
  source.connect(talk.node);
  talk.node.connect(talk.context.destination);
  await talk.context.resume();
}

async function startTalk(event) {
  event.preventDefault();
  stopTalk();
  const generation = talk.generation;
  const body = { op: "OP_START", device_id: $("talk-device").value.trim(), channel_id: $("talk-channel").value.trim() };
  let answer;
  try {
    const response = await fetch("/kq/broadcast", { method: "POST", headers: { "Content-Type": "application/json" },
                                                    body: JSON.stringify(body) });
    answer = await response.json();
  } catch (e) {
    if (generation !== talk.generation) return;
    log("/kq/broadcast: " + e, true);
    setStatus("failed: " + e);
    return;
  }
  // A stop or a newer start came while this one waited: its talk is not wanted any more.
  if (generation !== talk.generation) return;
  const ctx = answer.context || {};
  const code = ctx.errcode || 0;
  log("/kq/broadcast " + JSON.stringify(body) + " -> " + code + " " + (ctx.errmsg || "ok"), code !== 0);
  if (code !== 0 || !answer.info || !answer.info.ws_url) {
    setStatus("refused: " + code + " " + (ctx.errmsg || ""));
    return;
  }
  const info = answer.info;
  $("talk-url").textContent = shownUrl(info.ws_url);
  log("codec " + info.codec + ", " + info.sample_rate + " Hz, " + info.channels + " channel(s)");
  talk.bytes = 0;
  talk.pending = [];
  // The URL as the gateway handed it out: its secret is what admits this page to the talk.
  const ws = new WebSocket(info.ws_url);
  ws.binaryType = "arraybuffer";
  talk.ws = ws;
  // Each handler acts only while its socket is the page's talk: an earlier socket that closes after
  // a restart must not end the talk that replaced it.
  ws.onopen = async () => {
    if (talk.ws !== ws) return;
    setStatus("talking");
    $("talk-stop").disabled = false;
    try {
      await startMicrophone(ws);
    } catch (e) {
      if (talk.ws !== ws) return;
      log("microphone: " + e, true);
      setStatus("no microphone: " + e);
      stopTalk();
    }
  };
  ws.onclose = (event) => {
    if (talk.ws !== ws) return;
    // The gateway's close frame says why the talk ended (the device hung up, it refused, ...).
    const why = event.reason ? ": " + event.reason : "";
    log("websocket closed" + why, !event.wasClean);
    setStatus("ended" + why);
    stopTalk();
  };
  ws.onerror = () => {
    if (talk.ws === ws) log("websocket error", true);
  };
}

function stopTalk() {
  talk.generation++;
  if (talk.node) talk.node.disconnect();
  if (talk.context) talk.context.close();
  if (talk.stream) talk.stream.getTracks().forEach((t) => t.stop());
  if (talk.ws && talk.ws.readyState <= WebSocket.OPEN) talk.ws.close();
  talk.node = talk.context = talk.stream = talk.ws = null;
  $("talk-stop").disabled = true;
}

$("talk-form").addEventListener("submit", startTalk);
$("talk-stop").addEventListener("click", () => { stopTalk(); setStatus("stopped"); });
const params = new URLSearchParams(location.search);
$("talk-device").value = params.get("device") || "";
$("talk-channel").value = params.get("channel") || "";
