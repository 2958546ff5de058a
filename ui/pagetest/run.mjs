// Runs the page test files given as arguments in parallel worker processes, each with a
// browser of its own and its share of every file's tests (see `it` in harness.mjs). A page
// test waits on its browser more than it computes, so workers pay off even on two cores.
// TV_PAGE_WORKERS sets their number (default: the cores this process may use, 2 to 4).
// Each worker's report is printed as it ends; the exit status fails when any worker fails.
import { spawn } from "node:child_process";
import { availableParallelism } from "node:os";

const files = process.argv.slice(2);
if (files.length === 0) {
  console.error("usage: node pagetest/run.mjs FILE.page.mjs...");
  process.exit(2);
}
const asked = Number(process.env.TV_PAGE_WORKERS);
const workers = Number.isInteger(asked) && asked >= 1 ? asked : Math.min(4, Math.max(2, availableParallelism()));

const started = Date.now();
const runs = [];
for (let k = 0; k < workers; k++) {
  runs.push(
    new Promise((resolve) => {
      const child = spawn(process.execPath, ["--test", "--test-concurrency=1", ...files], {
        env: { ...process.env, TV_PAGE_WORKER: `${k}/${workers}` },
        stdio: ["ignore", "pipe", "pipe"],
      });
      const out = [];
      child.stdout.on("data", (d) => out.push(d));
      child.stderr.on("data", (d) => out.push(d));
      child.on("error", (e) => out.push(Buffer.from(String(e) + "\n")));
      child.on("close", (code, signal) => {
        const seconds = ((Date.now() - started) / 1000).toFixed(1);
        process.stdout.write(`# worker ${k + 1} of ${workers}: ${signal ?? "exit " + code} after ${seconds} s\n`);
        process.stdout.write(Buffer.concat(out));
        resolve(code === 0);
      });
    }),
  );
}
const passed = await Promise.all(runs);
const failed = passed.filter((ok) => !ok).length;
console.log(`# ${workers} workers, ${failed ? failed + " failed" : "all passed"}`);
process.exit(failed ? 1 : 0);
