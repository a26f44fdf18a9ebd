// A failure shown above a list that stays as it was, until the list's next load.
export function ErrorBar({ children }: { children: string }) {
  return (
    <div
      role="alert"
      className="max-h-40 shrink-0 overflow-y-auto border-b border-red-800 bg-red-900/20 p-3 text-sm whitespace-pre-line text-red-400 [overflow-wrap:anywhere]"
    >
      {children}
    </div>
  );
}
