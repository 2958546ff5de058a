// The card of a request that waits for the person: a question of the model with its
// options, a tool use to allow or refuse (with the engine's reasons and the choice of
// similar cases or the rest of the session), or a request of another kind.
import type { ComponentChildren } from "preact";
import { useContext, useState } from "preact/hooks";
import { ClientContext } from "./client";
import type { AskItem } from "./feed";
import { Markdown } from "./markdown";
import { useWords } from "./shared";
import { refusalText, ruleText } from "./texts";

/// Sent to the model when the person refuses without a reason of her own.
export const OWNER_DENIED = "The owner did not allow this.";

interface Question {
  question: string;
  header?: string;
  multiSelect?: boolean;
  options?: { label: string; description?: string }[];
}

/// The answers of a question card: per question its chosen labels (and free text) joined by ", ".
export function questionAnswers(questions: Question[], chosen: string[][], free: string[]): Record<string, string> {
  const out: Record<string, string> = {};
  questions.forEach((q, i) => {
    const labels = [...(chosen[i] ?? [])];
    const extra = (free[i] ?? "").trim();
    const all = q.multiSelect ? (extra ? [...labels, extra] : labels) : extra ? [extra] : labels;
    if (all.length) out[q.question] = all.join(", ");
  });
  return out;
}

/// A tick of the answer's scope; ticking one scope unticks the other.
function Tick(props: { act: string; on: boolean; disabled: boolean; title?: string; onChange: (on: boolean) => void; children: ComponentChildren }) {
  return (
    <label class="check" title={props.title}>
      <input
        type="checkbox"
        data-act={props.act}
        checked={props.on}
        disabled={props.disabled}
        onChange={(e) => props.onChange((e.target as HTMLInputElement).checked)}
      />
      {props.children}
    </label>
  );
}

export function AskCard({ ask, runId, onAnswered }: { ask: AskItem; runId: number; onAnswered: () => void }) {
  const client = useContext(ClientContext);
  const { t, f, lang } = useWords();
  const a = t.ask;
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string>("");
  const [similar, setSimilar] = useState(false);
  const [untilEnd, setUntilEnd] = useState(false);
  const [reason, setReason] = useState("");
  const [text, setText] = useState("");
  const input = ask.request?.input ?? {};
  const questions: Question[] | null =
    ask.subtype === "can_use_tool" && ask.tool === "AskUserQuestion" && Array.isArray(input.questions) ? input.questions : null;
  const [chosen, setChosen] = useState<string[][]>(() => (questions ?? []).map(() => []));
  const [free, setFree] = useState<string[]>(() => (questions ?? []).map(() => ""));

  const send = (method: "sessionAnswer" | "sessionAnswerSimilar" | "sessionAnswerUntilEnd", response: unknown) => {
    setBusy(true);
    setError("");
    client[method](runId, ask.requestId, response).then(
      () => {
        setBusy(false);
        onAnswered();
      },
      (e: unknown) => {
        setBusy(false);
        setError(refusalText(lang, e).text);
      },
    );
  };
  const failure = error && (
    <p class="bad-text" data-part="ask-error">
      {error}
    </p>
  );

  if (questions) {
    const answered = questions.every((_, i) => (chosen[i]?.length ?? 0) > 0 || (free[i] ?? "").trim() !== "");
    const pick = (qi: number, label: string, multi: boolean) => {
      const next = chosen.map((c) => [...c]);
      const cur = next[qi];
      next[qi] = multi ? (cur.includes(label) ? cur.filter((l) => l !== label) : [...cur, label]) : [label];
      setChosen(next);
    };
    return (
      <div class="card ask" data-part="ask" data-kind="question">
        <h4>{a.question}</h4>
        {questions.map((q, qi) => (
          <div class="question" key={qi}>
            <p>
              <strong>{q.question}</strong>
            </p>
            <div class="row">
              {(q.options ?? []).map((o) => (
                <button
                  key={o.label}
                  class={"chip-btn" + (chosen[qi]?.includes(o.label) ? " on" : "")}
                  aria-pressed={chosen[qi]?.includes(o.label)}
                  data-act="pick-option"
                  title={o.description}
                  disabled={busy}
                  onClick={() => pick(qi, o.label, !!q.multiSelect)}
                >
                  {o.label}
                </button>
              ))}
            </div>
            <input
              class="field"
              placeholder={a.anotherAnswer}
              data-part="another-answer"
              value={free[qi]}
              disabled={busy}
              onInput={(e) => setFree(free.map((v, i) => (i === qi ? (e.target as HTMLInputElement).value : v)))}
            />
          </div>
        ))}
        <div class="row">
          <button
            class="btn primary"
            data-act="send-answer"
            disabled={!answered || busy}
            onClick={() => send("sessionAnswer", { behavior: "allow", updatedInput: { ...input, answers: questionAnswers(questions, chosen, free) } })}
          >
            {a.sendAnswer}
          </button>
        </div>
        {failure}
      </div>
    );
  }

  if (ask.subtype !== "can_use_tool") {
    return (
      <div class="card ask" data-part="ask" data-kind="other">
        <h4>{a.waiting}</h4>
        <pre class="pre">{JSON.stringify(ask.request, null, 2)}</pre>
        <textarea class="field" placeholder={a.writeAnswer} value={text} disabled={busy} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
        <button class="btn primary" data-act="send-answer" disabled={!text.trim() || busy} onClick={() => send("sessionAnswer", { text })}>
          {a.sendAnswer}
        </button>
        {failure}
      </div>
    );
  }

  const plan = ask.tool === "ExitPlanMode" && typeof input.plan === "string" ? (input.plan as string) : null;
  const denyOnly = similar && ask.similar && !ask.similar.may_allow;
  const group = ask.group ? t.permitGroups[ask.group] ?? ask.group : "";
  return (
    <div class="card ask" data-part="ask" data-kind="tool">
      <h4>{plan !== null ? a.plan : a.permission}</h4>
      {plan !== null ? (
        <>
          <Markdown text={plan} />
          <p class="muted">{a.planNote}</p>
        </>
      ) : (
        <p>
          <strong>{ask.request?.display_name ?? ask.tool}</strong>
          {ask.request?.description && <span class="muted"> · {ask.request.description}</span>}
        </p>
      )}
      {plan === null && typeof input.command === "string" && <pre class="pre mono">{input.command}</pre>}
      {group && <p>{f(a.why, { g: group })}</p>}
      {ask.programMark && <p class="bad-text" data-part="program-mark">{f(a.programMark, { r: ask.programMark })}</p>}
      {ask.guarded && <p class="bad-text" data-part="guarded">{a.guarded}</p>}
      {ask.parts && ask.parts.length > 0 && (
        <div>
          <p class="muted">{ask.parts.length === 1 ? a.becausePart : a.becauseParts}</p>
          <ul>
            {ask.parts.map((p, i) => (
              <li key={i}>
                <code>{p.text}</code> <span class="muted">{t.permitGroups[p.group] ?? p.group}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
      {ask.explain && (
        <div class="explain">
          <strong>{a.whatItDoes}</strong>
          <p>{ask.explain.text || a.explaining}</p>
        </div>
      )}
      {ask.similar && (
        <Tick act="similar" on={similar} disabled={busy} onChange={(on) => (setSimilar(on), setUntilEnd(false))}>
          {f(a.similar, { d: ruleText(lang, ask.similar.kind, ask.similar.value) })}
        </Tick>
      )}
      {denyOnly && <p class="muted">{a.similarDenyOnly}</p>}
      {ask.untilEnd === "read_outside" && (
        <Tick act="until-end" on={untilEnd} disabled={busy} title={a.untilEndHelp} onChange={(on) => (setUntilEnd(on), setSimilar(false))}>
          {a.untilEnd}
        </Tick>
      )}
      {!ask.similar && ask.untilEnd !== "read_outside" && ask.whySingle && (
        <p class="muted">{ask.whySingle === "secret" ? a.whySecret : ask.whySingle === "several" ? a.whySeveral : a.whyOther}</p>
      )}
      <details>
        <summary>{t.details}</summary>
        <pre class="pre">{JSON.stringify(input, null, 2)}</pre>
      </details>
      <input class="field" data-part="deny-reason" placeholder={a.reason} value={reason} disabled={busy} onInput={(e) => setReason((e.target as HTMLInputElement).value)} />
      <div class="row">
        <button
          class="btn primary"
          data-act="allow"
          disabled={busy || !!denyOnly}
          onClick={() =>
            send(untilEnd ? "sessionAnswerUntilEnd" : similar ? "sessionAnswerSimilar" : "sessionAnswer", { behavior: "allow", updatedInput: input })
          }
        >
          {a.allow}
        </button>
        <button
          class="btn"
          data-act="deny"
          disabled={busy}
          onClick={() => send(similar ? "sessionAnswerSimilar" : "sessionAnswer", { behavior: "deny", message: reason.trim() || OWNER_DENIED })}
        >
          {a.deny}
        </button>
        <button class="btn danger" data-act="deny-stop" disabled={busy} onClick={() => send("sessionAnswer", { behavior: "deny", message: reason.trim() || OWNER_DENIED, interrupt: true })}>
          {a.denyStop}
        </button>
      </div>
      {failure}
    </div>
  );
}
