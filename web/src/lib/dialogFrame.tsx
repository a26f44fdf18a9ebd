// The frame both dialogs share: a darkened window with a centred panel that only
// its own buttons close (no click outside, no key).
// A panel taller than the window scrolls with the overlay, so that its buttons can
// always be reached; the keyboard stays inside the panel while it is open.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { X } from "lucide-react";
import { useFocusTrap } from "../components/focusTrap";

// The shade over the window and the panel's look.
const SHADE = "bg-black/80";
const PANEL = "rounded-lg border border-zinc-800 bg-zinc-900 shadow-lg";

/**
 * The shade and the panel, drawn once, small and under the page, while the page
 * starts. WebKit's GPU renderer prepares each kind of drawing the first time it meets
 * it; on a software GL (a machine without a GPU driver, a virtual display) the panel's
 * blurred shadow and the shade took it most of a second, on the first opening of a
 * dialog. Drawn here first, they cost that while the page loads, and no dialog waits.
 */
export function DialogLookPrimer() {
  const [drawn, setDrawn] = useState(false);
  useEffect(() => {
    // The second frame from now comes after the one that drew them.
    let frame = requestAnimationFrame(() => (frame = requestAnimationFrame(() => setDrawn(true))));
    return () => cancelAnimationFrame(frame);
  }, []);
  if (drawn) return null;
  return (
    <div aria-hidden="true" className={`pointer-events-none fixed left-8 top-8 -z-10 h-8 w-8 ${SHADE}`}>
      <div className={`h-4 w-4 ${PANEL}`} />
    </div>
  );
}

export function DialogFrame({ label, panelClassName = "", children }: { label: string; panelClassName?: string; children: ReactNode }) {
  const panel = useRef<HTMLDivElement>(null);
  useFocusTrap(panel);
  return (
    <div className={`fixed inset-0 z-50 flex overflow-y-auto p-4 ${SHADE}`}>
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        className={`m-auto w-full max-w-md outline-none ${PANEL} ${panelClassName}`}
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
