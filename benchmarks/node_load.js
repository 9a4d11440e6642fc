// Node.js evaluating a scripts index the way a browser page would: the time
// of vm.runInNewContext on the file's text, file read included, Node's own
// start-up excluded. Prints the median of several runs in milliseconds.
'use strict';

const fs = require('fs');
const vm = require('vm');

const file = process.argv[2];
const runs = Number(process.argv[3] || 5);
if (!file) {
    console.error('usage: node node_load.js <scripts.js> [runs]');
    process.exit(2);
}

const times = [];
for (let i = 0; i < runs; ++i) {
    const start = process.hrtime.bigint();
    const context = {};
    vm.runInNewContext(fs.readFileSync(file, 'utf8'), context);
    const records = Object.keys(context.scriptsJs).length;
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (records === 0) {
        console.error('no records in ' + file);
        process.exit(1);
    }
}
times.sort((a, b) => a - b);
console.log(times[Math.floor(times.length / 2)].toFixed(2));
