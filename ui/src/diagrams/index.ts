// The diagram documents of the editors and their conversion to Structured Text.
export * from './common';
export * from './fbd';
export * from './ld';
export * from './sfc';
