// The command and event layer as the screens use it: the typed commands and events, the plain listen for the
// core's untyped notifications, the base call with the shell operations, and the engine-state hook.
export { commands, events, type CommandResult } from "../bindings";
export { appVersion, invoke, listen, openUrl, type EventCallback, type EventRecord, type UnlistenFn } from "./core";
export { installLinkOpener } from "./links";
export { useEngineState, type EngineView } from "./useEngineState";
