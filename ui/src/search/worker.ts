// The search worker, inlined into the main script so the page's asset table stays as it is.

import SearchWorker from './searchWorker?worker&inline';

export function createSearchWorker(): Worker | null {
  return typeof Worker === 'undefined' ? null : new SearchWorker();
}
