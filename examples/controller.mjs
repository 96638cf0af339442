#!/usr/bin/env node
// A Node controller, as an Electron or server app would drive the recorder.
//
//   node controller.mjs OUT.wav [SECONDS]
//
// Spawns the recorder warm, starts recording, and after SECONDS (default 2)
// ends it with SIGTERM, as an app does when it quits; then checks the WAV
// file against the recorder's final line. Meanwhile it reads the recorder's
// events (--events-fd 3, a fourth pipe) for a level meter and the wall-clock
// time the first frame was captured. Exits 0 when all went well.
//
// The recorder is taken from $MARROWFEN_AUDIO, or "marrowfen-audio" on PATH.
import { spawn } from "node:child_process";
import { openSync, readSync, closeSync } from "node:fs";
import { resolve } from "node:path";
import { createInterface } from "node:readline";

const recorder = process.env.MARROWFEN_AUDIO || "marrowfen-audio";
const [out, seconds = "2"] = process.argv.slice(2);
if (!out) {
  console.error("usage: controller.mjs OUT.wav [SECONDS]");
  process.exit(2);
}
const path = resolve(out);

function fail(message) {
  console.error(`controller: ${message}`);
  child.kill("SIGKILL");
  process.exit(1);
}

// The time limit ends a recording that nobody stops; should this app die,
// the end of the recorder's stdin stops it as well.
// The fourth pipe is descriptor 3 in the recorder: its events.
const child = spawn(recorder, ["--warm", "--out", path, "--timeout", "600", "--events-fd", "3"], {
  stdio: ["pipe", "ignore", "pipe", "pipe"],
});
child.on("error", (error) => fail(`could not run ${recorder}: ${error.message}`));

// Node reads stderr as it comes, on its event loop, so the recorder never
// waits on a full pipe. Each line is one protocol step.
const waiters = [];
const lines = [];
createInterface({ input: child.stderr }).on("line", (line) => {
  console.log(`recorder: ${line}`);
  lines.push(line);
  if (line.startsWith("Error: ")) fail(`the recorder could not start: ${line.slice(7)}`);
  for (const waiter of waiters.splice(0)) {
    if (waiter.predicate(line)) waiter.resolve(line);
    else waiters.push(waiter);
  }
});

// One JSON object a line; unknown events and fields are ignored, as new
// ones appear over time.
const seen = {};
let lastMeter = 0;
const meter = (dbfs) => {
  const steps = Math.max(0, Math.min(20, Math.floor((dbfs + 60) / 3)));
  return `${dbfs.toFixed(1).padStart(7)} dBFS |${"#".repeat(steps)}${" ".repeat(20 - steps)}|`;
};
const eventsEnded = new Promise((resolve) => {
  createInterface({ input: child.stdio[3] })
    .on("line", (line) => {
      const event = JSON.parse(line);
      seen[event.event] = event;
      if (event.event === "started") {
        console.log(`first frame captured at ${event.wall_clock} (UTC)`);
      } else if (event.event === "level") {
        if (event.t - lastMeter >= 0.5) {
          lastMeter = event.t;
          console.log(`level ${event.peak_dbfs.map(meter).join("  ")}`);
        }
      } else {
        console.log(`event: ${line}`);
      }
    })
    .on("close", resolve);
});

// Resolves with the first line that satisfies predicate; every wait has a
// bound, so a recorder that never says it cannot hang the app.
function waitFor(predicate, ms) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("gave up waiting for the recorder")), ms);
    waiters.push({
      predicate,
      resolve: (line) => {
        clearTimeout(timer);
        resolve(line);
      },
    });
  });
}

const exited = new Promise((resolve) => child.on("close", (code, signal) => resolve({ code, signal })));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Reads the header fields that matter from a plain 16-bit PCM WAV file.
function wavInfo(file) {
  const fd = openSync(file, "r");
  const header = Buffer.alloc(4096);
  const size = readSync(fd, header, 0, header.length, 0);
  closeSync(fd);
  if (header.toString("ascii", 0, 4) !== "RIFF" || header.toString("ascii", 8, 12) !== "WAVE") {
    fail(`${file} is not a WAV file`);
  }
  const info = {};
  for (let at = 12; at + 8 <= size; ) {
    const id = header.toString("ascii", at, at + 4);
    const length = header.readUInt32LE(at + 4);
    if (id === "fmt ") {
      info.format = header.readUInt16LE(at + 8);
      info.channels = header.readUInt16LE(at + 10);
      info.rate = header.readUInt32LE(at + 12);
      info.bits = header.readUInt16LE(at + 22);
    } else if (id === "data") {
      info.dataBytes = length;
      break;
    }
    at += 8 + length + (length % 2);
  }
  return info;
}

try {
  await waitFor((l) => l === "WARM_READY", 15000);
  child.stdin.write("start\n");
  await waitFor((l) => l.startsWith("First buffer written: "), 5000);
  await sleep(Number(seconds) * 1000);

  // SIGTERM stops and finalises like "stop": "Received SIGTERM", the stop
  // lines, exit status 0.
  const finalLine = waitFor((l) => l.startsWith("Recording stopped. Total frames: "), 15000);
  child.kill("SIGTERM");
  const final = await finalLine;
  const deadline = setTimeout(() => fail("the recorder did not exit"), 15000);
  const { code, signal } = await exited;
  clearTimeout(deadline);
  if (code !== 0) fail(`exit status ${code ?? signal}`);
  if (!lines.includes("Received SIGTERM")) fail("no 'Received SIGTERM' line");

  // 44.1 kHz frames written since "start"; the file holds exactly these.
  const frames = Number(final.split(" ").pop());
  await Promise.race([eventsEnded, sleep(5000)]);
  if (seen.stopped?.frames !== frames) {
    fail(`the stopped event says ${JSON.stringify(seen.stopped)}, the final line ${frames}`);
  }
  const wav = wavInfo(path);
  if (wav.format !== 1 || wav.channels !== 1 || wav.rate !== 44100 || wav.bits !== 16) {
    fail(`unexpected format ${JSON.stringify(wav)}`);
  }
  if (wav.dataBytes !== frames * 2) {
    fail(`the file holds ${wav.dataBytes / 2} frames, the recorder said ${frames}`);
  }
  console.log(`recorded ${(frames / 44100).toFixed(2)} s into ${path}`);
} catch (error) {
  fail(error.message);
}
