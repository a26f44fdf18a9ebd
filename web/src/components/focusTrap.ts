// Keeps the keyboard inside an overlay while it is open: Tab and Shift+Tab cycle
// through the overlay's own controls, and the controls behind it cannot be reached.
import { useEffect, type RefObject } from "react";

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), video[controls], iframe, [tabindex]:not([tabindex="-1"])';

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) => !element.closest("[hidden], .hidden") && element.getClientRects().length > 0,
  );
}

export function useFocusTrap(ref: RefObject<HTMLElement | null>) {
  useEffect(() => {
    const root = ref.current;
    if (!root) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (!root.contains(document.activeElement)) root.focus({ preventScroll: true });

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Tab") return;
      const inside = focusables(root);
      if (inside.length === 0) {
        event.preventDefault();
        root.focus();
        return;
      }
      const first = inside[0];
      const last = inside[inside.length - 1];
      const active = document.activeElement;
      const within = active instanceof Node && root.contains(active) && active !== root;
      // From the overlay itself the browser's own step forward lands on its first control,
      // and a step the browser takes shows its focus ring; a step the trap takes must ask
      // for the ring, which a focus moved by script after a click would not show.
      if (!event.shiftKey && active === root) return;
      if (event.shiftKey ? !within || active === first : !within || active === last) {
        event.preventDefault();
        (event.shiftKey ? last : first).focus({ focusVisible: true } as FocusOptions);
      }
    };
    // Focus that lands behind the overlay anyway (a script, a click through) comes back.
    const onFocusIn = (event: FocusEvent) => {
      if (event.target instanceof Node && !root.contains(event.target)) root.focus({ preventScroll: true });
    };
    document.addEventListener("keydown", onKeyDown, true);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      document.removeEventListener("keydown", onKeyDown, true);
      document.removeEventListener("focusin", onFocusIn);
      if (before && before.isConnected) before.focus({ preventScroll: true });
    };
  }, [ref]);
}
