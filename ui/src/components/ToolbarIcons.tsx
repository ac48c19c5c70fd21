// Small line icons for the toolbar's compact buttons (each button also carries a label and a
// tooltip naming its action).

const PATHS = {
  folder: 'M3 6.5h6l2 2h10v10.5H3z',
  newFile: 'M6 3h8l4 4v14H6z M14 3v4h4 M12 11v6 M9 14h6',
  examples: 'M4 5.5c2.5-1 5-1 7.5.5v13c-2.5-1.5-5-1.5-7.5-.5z M20 5.5c-2.5-1-5-1-7.5.5v13c2.5-1.5 5-1.5 7.5-.5z',
  saveFile: 'M5 4h11l3 3v13H5z M8 4v5h7V4 M8 20v-6h8v6',
  saveProject: 'M7 7h9l3 3v10H7z M10 7v4h5V7 M10 20v-5h6v5 M4 17V4h10',
  openProject: 'M3 6.5h6l2 2h10v10.5H3z M12 16.5v-5 M9.5 13.5 12 11l2.5 2.5',
  undo: 'M9 7 4 12l5 5 M4 12h10a5 5 0 0 1 0 10h-2',
  redo: 'M15 7l5 5-5 5 M20 12H10a5 5 0 0 0 0 10h2',
  continue: 'M6 5v14 M10 5l9 7-9 7z',
  stepInto: 'M12 3v11 M7.5 9.5 12 14l4.5-4.5 M7 20h10',
  update: 'M20 12a8 8 0 1 1-2.3-5.7 M20 4v5h-5',
} as const;

export type ToolbarIconName = keyof typeof PATHS;

export function ToolbarIcon({ name }: { name: ToolbarIconName }) {
  return (
    <svg
      width="16"
      height="16"
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.8"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      <path d={PATHS[name]} />
    </svg>
  );
}
