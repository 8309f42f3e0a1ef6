import { useCallback, useRef, useState } from "react";
import { FolderOpen, LoaderCircle, Settings2 } from "lucide-react";
import { Button, Input, Label } from "../../ui/primitives";

// The form's values, held by the card so they outlive the form: "Cancelar" hides the form and
// "Editar" shows it again with what was there. The folder text lives in the field itself while it
// is shown: a typed key re-renders the card only when the text turns empty or stops being empty
// (which "Guardar" follows), not at every key. `folderText` keeps the text for when the field is
// not shown.
export function useConfigDraft() {
  const folderText = useRef("");
  const folderField = useRef<HTMLInputElement>(null);
  const pollField = useRef<HTMLInputElement>(null);
  const [folderEmpty, setFolderEmpty] = useState(true);
  // The polling field's text as typed, empty included: it is read as a number only by "Guardar".
  const [pollText, setPollText] = useState("30");
  const setPollValue = useCallback((seconds: number) => setPollText(String(seconds)), []);
  const setFolderText = useCallback((text: string) => {
    folderText.current = text;
    if (folderField.current) folderField.current.value = text;
    setFolderEmpty(text.trim() === "");
  }, []);
  const typedFolder = useCallback((text: string) => {
    folderText.current = text;
    setFolderEmpty(text.trim() === "");
  }, []);
  // What the fields show at this moment, even if a key typed just before has not reached the
  // card's state yet.
  const shown = () => ({
    folder: folderField.current?.value ?? folderText.current,
    poll: pollField.current ? readPollField(pollField.current) : readPollText(pollText),
  });
  return { folderText, folderField, pollField, folderEmpty, pollText, setPollText, setPollValue, setFolderText, typedFolder, shown };
}

// The polling interval as "Guardar" reads it: whole seconds, or why the text is not one.
export type PollReading = { seconds: number; refusal?: undefined } | { seconds?: undefined; refusal: string };

export const POLL_EMPTY = "Indica o intervalo de polling, em segundos.";
export const POLL_NOT_A_NUMBER = "O intervalo de polling tem de ser um número inteiro de segundos.";

export function readPollText(text: string): PollReading {
  const trimmed = text.trim();
  if (trimmed === "") return { refusal: POLL_EMPTY };
  const seconds = Number(trimmed);
  if (!Number.isSafeInteger(seconds) || seconds < 0) return { refusal: POLL_NOT_A_NUMBER };
  return { seconds };
}

// A number field whose text is no number ("1e", "--") shows it but reports an empty value; it is
// refused as no number, not as an empty field.
function readPollField(field: HTMLInputElement): PollReading {
  if (field.validity?.badInput) return { refusal: POLL_NOT_A_NUMBER };
  return readPollText(field.value);
}

export type ConfigDraft = ReturnType<typeof useConfigDraft>;

interface SpaceConfigFormProps {
  spaceId: string;
  draft: ConfigDraft;
  busy: boolean;
  // Without a saved configuration there is nothing to go back to, so no "Cancelar".
  configured: boolean;
  onBrowse: () => void;
  onSave: () => void;
  onCancel: () => void;
}

// The host raises a shorter interval to this when it saves.
export const MIN_POLL_SECONDS = 5;

export function SpaceConfigForm({ spaceId, draft, busy, configured, onBrowse, onSave, onCancel }: SpaceConfigFormProps) {
  return (
    <div className="flex flex-col gap-2">
      <Label className="text-xs" htmlFor={`syncdir-${spaceId}`}>Pasta local a sincronizar</Label>
      <div className="flex gap-2">
        <Input
          ref={draft.folderField}
          id={`syncdir-${spaceId}`}
          className="text-xs"
          placeholder="/home/utilizador/notas"
          defaultValue={draft.folderText.current}
          onChange={(e) => draft.typedFolder(e.target.value)}
        />
        <Button size="sm" variant="outline" title="Procurar pasta" onClick={onBrowse}>
          <FolderOpen />
        </Button>
      </div>
      <Label className="text-xs" htmlFor={`poll-${spaceId}`}>Polling (segundos)</Label>
      <Input
        ref={draft.pollField}
        id={`poll-${spaceId}`}
        type="number"
        min={MIN_POLL_SECONDS}
        max={3600}
        className="text-xs"
        value={draft.pollText}
        onChange={(e) => draft.setPollText(e.target.value)}
      />
      {(readPollText(draft.pollText).seconds ?? MIN_POLL_SECONDS) < MIN_POLL_SECONDS && (
        <p className="text-[11px] text-muted-foreground" data-testid="poll-hint">
          O intervalo mínimo é {MIN_POLL_SECONDS} s; vai ser guardado {MIN_POLL_SECONDS}.
        </p>
      )}
      <div className="mt-1 flex gap-2">
        {/* The focus stays in the field: keys typed before the click that reach the page after it
            land where they were typed, and the save waits for them. */}
        <Button size="sm" disabled={busy || draft.folderEmpty} onMouseDown={(e) => e.preventDefault()} onClick={onSave}>
          {busy ? <LoaderCircle className="animate-spin" /> : <Settings2 />}
          Guardar
        </Button>
        {configured && (
          <Button size="sm" variant="ghost" disabled={busy} onClick={onCancel}>
            Cancelar
          </Button>
        )}
      </div>
    </div>
  );
}
