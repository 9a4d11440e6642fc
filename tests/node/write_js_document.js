// Writes a JS document as JavaScript tooling does: the JSON value on standard
// input, serialised again by JSON.stringify, assigned to globalThis.<name>,
// optionally followed by a line comment.
//
// Usage: node write_js_document.js <file> <global name> <indent> [comment] < value.json
// <indent> is a number of spaces, or "tab".
'use strict';

const fs = require('fs');

const [file, name, indentArg, comment] = process.argv.slice(2);
if (!file || !name || indentArg === undefined) {
    console.error('usage: node write_js_document.js <file> <global name> <indent> [comment] < value.json');
    process.exit(2);
}

const value = JSON.parse(fs.readFileSync(0, 'utf8'));
const indent = indentArg === 'tab' ? '\t' : Number(indentArg);
let text = `globalThis.${name} = ${JSON.stringify(value, null, indent)};\n`;
if (comment)
    text += `// ${comment}\n`;
fs.writeFileSync(file, text, 'utf8');
