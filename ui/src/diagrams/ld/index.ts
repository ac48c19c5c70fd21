export * from './document';
export * from './graph';
export * from './samples';
export * from './transpile';
