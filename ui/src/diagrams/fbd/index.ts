export * from './blocks';
export * from './document';
export * from './samples';
export * from './transpile';
