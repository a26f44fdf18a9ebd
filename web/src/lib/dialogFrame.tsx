// The frame both dialogs share: a darkened window with a centred panel that only
// its own buttons close (no click outside, no key).
// A panel taller than the window scrolls with the overlay, so that its buttons can
// always be reached; the keyboard stays inside the panel while it is open.
import { useRef, type ReactNode } from "react";
import { X } from "lucide-react";
import { useFocusTrap } from "../components/focusTrap";

export function DialogFrame({ label, panelClassName = "", children }: { label: string; panelClassName?: string; children: ReactNode }) {
  const panel = useRef<HTMLDivElement>(null);
  useFocusTrap(panel);
  return (
    <div className="fixed inset-0 z-50 flex overflow-y-auto bg-black/80 p-4">
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        className={`m-auto w-full max-w-md rounded-lg border border-zinc-800 bg-zinc-900 shadow-lg outline-none ${panelClassName}`}
      >
        {children}
      </div>
    </div>
  );
}

export function DialogHeader({ title, onClose }: { title: string; onClose: () => void }) {
  return (
    <div className="flex items-center justify-between gap-2 border-b border-zinc-800 p-4">
      <h2 className="min-w-0 truncate font-medium text-white">{title}</h2>
      <button type="button" aria-label="Close" onClick={onClose} className="shrink-0 text-zinc-500 transition-colors hover:text-white">
        <X className="h-5 w-5" />
      </button>
    </div>
  );
}
