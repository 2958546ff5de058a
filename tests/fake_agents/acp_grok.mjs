// A stand-in for Grok's agent program, written with the agent-client protocol's own library
// (@agentclientprotocol/sdk) so that the engine's side of the protocol meets a peer that
// frames, numbers and checks messages as real agents do. It plays a script (a JSON file):
//
//   {"agentVersion": "...", "sessionId": "...", "models": {... as session/new answers ...},
//    "replay": [session updates sent again while session/load runs],
//    "turns": {"<prompt text>": [steps]}}
//
// A prompt plays the turn of its exact text, else the first turn whose text it begins with.
// Steps of a turn, in order: {"thought": text}, {"say": text}, {"update": a session update
// sent as it is}, {"permission": {"toolCall": ..., "options": [...]}} (asks the client and
// waits for its answer), {"crash": exit code} (ends the program at once, the turn unanswered),
// {"stop": stop reason, "_meta": ...} (the answer; "end_turn" when a turn has no stop step).
//
// Environment: ACP_GROK_SCRIPT names the script, ACP_GROK_LOG a folder where the program
// appends what it saw (argv.jsonl, cwd.txt, seen.jsonl: one line per request, notification
// and permission answer), ACP_GROK_MODULES the folder whose node_modules holds the library.
import { appendFileSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const need = (name) => {
  const value = process.env[name];
  if (!value) {
    process.stderr.write(`${name} is not set\n`);
    process.exit(2);
  }
  return value;
};
const scriptFile = need("ACP_GROK_SCRIPT");
const logDir = need("ACP_GROK_LOG");
const modules = need("ACP_GROK_MODULES");

// The library is found where the repository's tools are installed, not beside this file.
const require = createRequire(`${modules}/resolve-from-here.js`);
const acp = await import(pathToFileURL(require.resolve("@agentclientprotocol/sdk")).href);

const script = JSON.parse(readFileSync(scriptFile, "utf8"));
const seen = (entry) => appendFileSync(`${logDir}/seen.jsonl`, JSON.stringify(entry) + "\n");
appendFileSync(`${logDir}/argv.jsonl`, JSON.stringify(process.argv.slice(2)) + "\n");
writeFileSync(`${logDir}/cwd.txt`, process.cwd());

const sessionId = script.sessionId ?? "acp-session-1";
const sessionUpdate = (client, update) => client.notify("session/update", { sessionId, update });
const textChunk = (kind, text) => ({ sessionUpdate: kind, content: { type: "text", text } });

async function playTurn(client, steps) {
  for (const step of steps) {
    if ("thought" in step) await sessionUpdate(client, textChunk("agent_thought_chunk", step.thought));
    else if ("say" in step) await sessionUpdate(client, textChunk("agent_message_chunk", step.say));
    else if ("update" in step) await sessionUpdate(client, step.update);
    else if ("permission" in step) {
      const answer = await client.request("session/request_permission", { sessionId, ...step.permission });
      seen({ answer });
    } else if ("crash" in step) {
      // Standard output is a pipe, written synchronously on Linux: what was sent is out.
      process.exit(step.crash);
    } else if ("stop" in step) {
      return step._meta === undefined ? { stopReason: step.stop } : { stopReason: step.stop, _meta: step._meta };
    }
  }
  return { stopReason: "end_turn" };
}

const app = acp
  .agent()
  .onRequest("initialize", ({ params }) => {
    seen({ method: "initialize", params });
    return {
      protocolVersion: acp.PROTOCOL_VERSION,
      agentCapabilities: { loadSession: true },
      _meta: { agentVersion: script.agentVersion ?? "0.0.0" },
    };
  })
  .onRequest("session/new", ({ params }) => {
    seen({ method: "session/new", params });
    return { sessionId, models: script.models };
  })
  .onRequest("session/load", async ({ params, client }) => {
    seen({ method: "session/load", params });
    for (const update of script.replay ?? []) await sessionUpdate(client, update);
    return { models: script.models };
  })
  .onRequest("session/set_config_option", ({ params }) => {
    seen({ method: "session/set_config_option", params });
    return { configOptions: [] };
  })
  .onRequest("session/prompt", async ({ params, client }) => {
    seen({ method: "session/prompt", params });
    const text = params.prompt.map((block) => block.text ?? "").join("");
    const turns = script.turns ?? {};
    const steps = turns[text] ?? Object.entries(turns).find(([start]) => text.startsWith(start))?.[1];
    if (!steps) throw acp.RequestError.invalidParams({ prompt: text }, "no turn scripted for this prompt");
    return playTurn(client, steps);
  })
  .onNotification("session/cancel", ({ params }) => {
    seen({ method: "session/cancel", params });
  });

const connection = app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
await connection.closed;
