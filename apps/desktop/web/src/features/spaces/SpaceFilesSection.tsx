import { memo, useCallback, useEffect, useState } from "react";
import { ChevronDown, ChevronRight, TriangleAlert } from "lucide-react";
import { desktopApi, type DesktopSpaceConfig } from "../../host/commands";
import { useAlive } from "../../shared/useAlive";
import { useNewestCall } from "../../shared/useNewestCall";
import { ConflictViewer } from "../conflicts/ConflictViewer";
import { FileTree } from "../files/FileTree";
import { useSpaceFilesChanged } from "../files/useSpaceFilesChanged";

// Drawn again only when its own inputs change, not at each key typed in the card's fields.
const Conflicts = memo(ConflictViewer);

interface SpaceFilesSectionProps {
  spaceId: string;
  config: DesktopSpaceConfig | null;
  syncStatus: string;
  onChanged: () => void;
}

// A configured space's files and its conflict count. It stays mounted while the card is, so the
// open tree and the count outlive a removal and a new configuration.
export function SpaceFilesSection({ spaceId, config, syncStatus, onChanged }: SpaceFilesSectionProps) {
  const [filesOpen, setFilesOpen] = useState(false);
  const [conflictsOpen, setConflictsOpen] = useState(false);
  const [conflictCount, setConflictCount] = useState(0);
  const alive = useAlive();

  // The conflict count comes from the host's full listing only; the tree's top level would miss
  // copies in subfolders. The newest recount wins.
  const startRecount = useNewestCall();
  const recountConflicts = useCallback(() => {
    const newest = startRecount();
    desktopApi.listConflicts(spaceId).then(
      (pairs) => { if (alive.current && newest()) setConflictCount(pairs.length); },
      () => {},
    );
  }, [spaceId, startRecount, alive]);

  const closeConflicts = useCallback(() => setConflictsOpen(false), []);
  const conflictsResolved = useCallback(() => {
    recountConflicts();
    onChanged();
  }, [recountConflicts, onChanged]);

  const configured = config !== null;
  useEffect(() => {
    if (configured && (filesOpen || conflictsOpen)) recountConflicts();
  }, [configured, config, syncStatus, filesOpen, conflictsOpen, recountConflicts]);
  // An open tree recounts at each of its listings, which follow the folder's changes; with the
  // viewer alone open, the count follows them here.
  useSpaceFilesChanged(spaceId, recountConflicts, configured && conflictsOpen && !filesOpen);

  return (
    <>
      {configured && (
        <div className="mt-1 flex flex-col gap-2 border-t border-border pt-2">
          <div className="flex flex-wrap items-center gap-2">
            <button
              type="button"
              className="inline-flex items-center gap-1 text-[11px] font-medium text-muted-foreground hover:text-foreground"
              onClick={() => setFilesOpen((v) => !v)}
            >
              {filesOpen ? <ChevronDown className="size-3" /> : <ChevronRight className="size-3" />}
              Ficheiros
            </button>
            {conflictCount > 0 && (
              <button
                type="button"
                className="inline-flex items-center gap-1 rounded-full bg-amber-500/15 px-2 py-0.5 text-[10px] font-medium text-amber-700 hover:bg-amber-500/25 dark:text-amber-300"
                onClick={() => setConflictsOpen(true)}
              >
                <TriangleAlert className="size-3" />
                {conflictCount} conflito{conflictCount === 1 ? "" : "s"}
              </button>
            )}
          </div>
          {filesOpen && <FileTree spaceId={spaceId} onConflictDetected={recountConflicts} />}
        </div>
      )}
      <Conflicts spaceId={spaceId} open={conflictsOpen} onClose={closeConflicts} onResolved={conflictsResolved} />
    </>
  );
}
