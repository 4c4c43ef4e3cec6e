// A core for screen tests: each command answers from a table of the test's own, by name. A reply function may
// throw a value (the core's error: a wrapped command answers `status` "error", a plain one rejects) or return a
// promise the test settles later. A command the table does not name rejects, so a stray call is never silent.
import { act } from "@testing-library/react";
import type { InvokeCall, RecordingBridge } from "./recording-bridge";

export type Replies = Record<string, (args: Record<string, unknown>) => unknown>;

export function answerFrom(bridge: RecordingBridge, replies: Replies): void {
  bridge.answer = (call: InvokeCall) => {
    const reply = replies[call.name];
    if (!reply) throw `no reply for ${call.name}`;
    return reply(call.args);
  };
}

/** The core's error answer for a wrapped command, or the rejection of a plain one. */
export function refuse(error: unknown): () => never {
  return () => {
    throw error;
  };
}

/** The calls of one command, by their arguments. */
export function callsOf(bridge: RecordingBridge, name: string): Record<string, unknown>[] {
  return bridge.calls.filter((c) => c.name === name).map((c) => c.args);
}

/** Lets every promise chain that is ready run to its end, inside React's act. */
export async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 20; i += 1) await Promise.resolve();
  });
}
