// The page-side dialogs. Inside the desktop window they are the shell's native dialogs; in a browser
// the page draws its own modal with a path field and a folder listing from the back end.

import { inDesktopShell, invoke, type FileDialogOptions } from '../index';

interface FileEntry {
  name: string;
  path: string;
  is_dir: boolean;
}

function el<K extends keyof HTMLElementTagNameMap>(tag: K, className?: string, text?: string) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  // Names and paths come from outside the page: always text, never markup.
  if (text !== undefined) e.textContent = text;
  return e;
}

/** The parent of an absolute folder; "/" is its own parent. */
export function parentOf(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  if (trimmed === '' && path.startsWith('/')) return '/';
  const i = trimmed.lastIndexOf('/');
  if (i < 0) return '.';
  if (i === 0) return '/';
  return trimmed.slice(0, i);
}

export function joinPath(dir: string, name: string): string {
  if (name.startsWith('/')) return name;
  if (dir === '.' || dir === '') return name;
  return dir.endsWith('/') ? dir + name : `${dir}/${name}`;
}

/** An absolute form of a folder, resolved by the shell against the back end's working folder. */
async function absoluteFolder(dir: string): Promise<string> {
  if (dir.startsWith('/')) return dir;
  try {
    const abs = await invoke<string>('plugin:path|resolve', { paths: [dir || '.'] });
    return typeof abs === 'string' && abs.startsWith('/') ? abs : dir;
  } catch {
    return dir;
  }
}

/** The browser's stand-in for the native file chooser. */
function pageFileDialog(kind: 'open' | 'save', options: FileDialogOptions): Promise<string | null> {
  return new Promise((resolve) => {
    const directoryMode = kind === 'open' && !!options.directory;
    const extensions = (options.filters ?? []).flatMap((f) => f.extensions.map((x) => x.toLowerCase()));
    const start = options.defaultPath ?? '';
    let folder = start.startsWith('/') ? (directoryMode ? start : parentOf(start)) : '.';

    const overlay = el('div', 'modal-overlay');
    overlay.setAttribute('role', 'dialog');
    overlay.setAttribute('aria-modal', 'true');
    overlay.setAttribute('aria-labelledby', 'file-dialog-title');
    overlay.dataset.testid = 'file-dialog';
    const modal = el('div', 'modal');
    const title = el('h3', undefined, options.title ?? (kind === 'save' ? 'Save' : 'Open'));
    title.id = 'file-dialog-title';
    // The folder being listed: shown in full and editable; Enter lists what was typed.
    const where = el('input', 'mono');
    where.type = 'text';
    where.setAttribute('aria-label', 'Folder');
    where.style.cssText = 'width:100%;margin-bottom:8px;font-size:11px';
    const field = el('input');
    field.type = 'text';
    field.setAttribute('aria-label', 'Path');
    field.style.width = '100%';
    field.value = start;
    const list = el('ul', 'file-list');
    list.setAttribute('aria-label', 'Folder contents');
    list.style.cssText =
      'max-height:260px;overflow-y:auto;border:1px solid var(--border);border-radius:6px;margin:10px 0 12px';
    const buttons = el('div');
    buttons.style.cssText = 'display:flex;gap:8px;justify-content:flex-end';
    const cancel = el('button', 'toolbar-btn', 'Cancel');
    const accept = el('button', 'toolbar-btn primary', kind === 'save' ? 'Save' : directoryMode ? 'Select Folder' : 'Open');
    buttons.append(cancel, accept);
    const caption = (text: string) => {
      const c = el('div', undefined, text);
      c.style.cssText = 'color:var(--text-muted);font-size:11px;margin:0 0 4px';
      return c;
    };
    modal.append(title, caption('Folder'), where, caption(directoryMode ? 'Chosen folder' : 'File'), field, list, buttons);
    overlay.append(modal);

    const finish = (value: string | null) => {
      overlay.remove();
      document.removeEventListener('keydown', onKey, true);
      resolve(value);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        finish(null);
      }
    };

    let shown = 0;
    const show = async (dir: string) => {
      const ticket = ++shown;
      const abs = await absoluteFolder(dir.trim() || '.');
      if (ticket !== shown) return; // a later choice won
      folder = abs;
      where.value = abs;
      if (directoryMode) field.value = abs;
      let entries: FileEntry[] = [];
      try {
        entries = await invoke<FileEntry[]>('list_project_files', { dir: abs });
      } catch {
        entries = [];
      }
      if (ticket !== shown) return;
      list.replaceChildren();
      const rows: { label: string; icon: string; action: () => void }[] = [];
      if (abs !== '/') rows.push({ label: '..', icon: '↑', action: () => void show(parentOf(abs)) });
      for (const entry of entries) {
        if (entry.is_dir) {
          rows.push({ label: entry.name + '/', icon: '▸', action: () => void show(entry.path) });
        } else if (!directoryMode) {
          const ext = entry.name.includes('.') ? entry.name.slice(entry.name.lastIndexOf('.') + 1).toLowerCase() : '';
          if (extensions.length && !extensions.includes(ext)) continue;
          rows.push({ label: entry.name, icon: '·', action: () => (field.value = entry.path) });
        }
      }
      for (const row of rows) {
        const li = el('li', 'file-item');
        li.append(el('span', 'icon', row.icon), el('span', undefined, row.label));
        li.addEventListener('click', row.action);
        list.append(li);
      }
    };

    cancel.addEventListener('click', () => finish(null));
    accept.addEventListener('click', () => {
      let value = field.value.trim();
      if (!value && directoryMode) value = folder;
      if (!value) return;
      // A name or relative path is taken inside the folder shown.
      finish(joinPath(folder, value));
    });
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') accept.click();
    });
    where.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        void show(where.value);
      }
    });
    overlay.addEventListener('mousedown', (e) => {
      if (e.target === overlay) finish(null);
    });
    document.addEventListener('keydown', onKey, true);
    document.body.append(overlay);
    field.focus();
    void show(folder);
  });
}

function pageMessageDialog(message: string, title: string, buttons: string[]): Promise<string | null> {
  return new Promise((resolve) => {
    const overlay = el('div', 'modal-overlay');
    overlay.setAttribute('role', 'dialog');
    overlay.setAttribute('aria-modal', 'true');
    const modal = el('div', 'modal');
    modal.append(el('h3', undefined, title), el('p', undefined, message));
    const row = el('div');
    row.style.cssText = 'display:flex;gap:8px;justify-content:flex-end;margin-top:16px';
    buttons.forEach((label, i) => {
      const b = el('button', i === 0 ? 'toolbar-btn primary' : 'toolbar-btn', label);
      b.addEventListener('click', () => {
        overlay.remove();
        resolve(label);
      });
      row.append(b);
    });
    modal.append(row);
    overlay.append(modal);
    document.body.append(overlay);
  });
}

export async function open(options: FileDialogOptions): Promise<string | null> {
  if (inDesktopShell) {
    const answer = await invoke<string | string[] | null>('plugin:dialog|open', { options });
    return Array.isArray(answer) ? (answer[0] ?? null) : answer;
  }
  return pageFileDialog('open', options);
}

export async function save(options: FileDialogOptions): Promise<string | null> {
  if (inDesktopShell) return invoke<string | null>('plugin:dialog|save', { options });
  return pageFileDialog('save', options);
}

export interface MessageOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
  okLabel?: string;
  cancelLabel?: string;
}

async function showMessage(message: string, options: MessageOptions, buttons: string[]): Promise<boolean> {
  const title = options.title ?? 'Brannox PLC';
  const chosen = inDesktopShell
    ? await invoke<string | null>('plugin:dialog|message', { message, title, kind: options.kind ?? 'info', buttons })
    : await pageMessageDialog(message, title, buttons);
  return chosen === buttons[0];
}

export function message(text: string, options: MessageOptions = {}): Promise<boolean> {
  return showMessage(text, options, [options.okLabel ?? 'Ok']);
}

export function ask(text: string, options: MessageOptions = {}): Promise<boolean> {
  return showMessage(text, options, [options.okLabel ?? 'Yes', options.cancelLabel ?? 'No']);
}

export function confirm(text: string, options: MessageOptions = {}): Promise<boolean> {
  return showMessage(text, options, [options.okLabel ?? 'Ok', options.cancelLabel ?? 'Cancel']);
}
