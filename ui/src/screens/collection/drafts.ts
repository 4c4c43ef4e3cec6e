// The editors' rules: when Save is enabled and what a save sends. A snippet's content is sent as typed (blank
// lines and indentation are part of a text block); names, texts and replacements lose the blanks around them.

export type SnippetFields = { name: string; content: string; localOnly: boolean };
export type SnippetValues = SnippetFields;

export function snippetSavable(fields: SnippetFields): boolean {
  return fields.name.trim() !== "" && fields.content !== "";
}

export function snippetValues(fields: SnippetFields): SnippetValues {
  return { name: fields.name.trim(), content: fields.content, localOnly: fields.localOnly };
}

export type EntryFields = { text: string; replacement: string };
export type EntryValues = { text: string; replacement: string | null };

export function entrySavable(fields: EntryFields): boolean {
  return fields.text.trim() !== "";
}

/** A replacement of only blanks means none, which the core stores as null. */
export function entryValues(fields: EntryFields): EntryValues {
  const replacement = fields.replacement.trim();
  return { text: fields.text.trim(), replacement: replacement === "" ? null : replacement };
}
