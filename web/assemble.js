// Puts the page together in its dist folder:
//   index.html   the page
//   zembrol.js   the page's script; it carries the worker's and the
//                worklet's whole sources, the engine with its WebAssembly and
//                the instrument data inside, so that the page needs no fetch
//                and no worker file
//   data/*.png   the window's pictures, for the page's look
// Usage: node assemble.js ENGINE_JS SOURCE_DIR DATA_DIR DIST_DIR
'use strict';
const fs = require('fs');
const path = require('path');

const [engineFile, sourceDir, dataDir, distDir] = process.argv.slice(2);
if (distDir === undefined) {
    process.stderr.write('Usage: node assemble.js ENGINE_JS SOURCE_DIR DATA_DIR DIST_DIR\n');
    process.exit(2);
}

const read = (file) => fs.readFileSync(file, 'utf8');
const source = (name) => read(path.join(sourceDir, name));

// The engine and its binding go in twice, once for the worker and once for
// the worklet: neither can load a script of the page's from file://.
const script = [
    '// Zembrol in the browser. Made by web/assemble.js; edit web/src instead.',
    '(function () {',
    '\'use strict\';',
    '// The worker\'s whole source: the engine, its binding, the export, the message loop.',
    'const workerSource = function () {',
    read(engineFile),
    source('binding.js'),
    source('render.js'),
    source('worker.js'),
    '};',
    '// The worklet\'s whole source: the engine, its binding and the player.',
    'const workletSource = function () {',
    read(engineFile),
    source('binding.js'),
    source('player.js'),
    '};',
    source('page.js'),
    source('roll.js'),
    source('playback.js'),
    'setUp();',
    '})();',
    '',
].join('\n');

fs.mkdirSync(path.join(distDir, 'data'), { recursive: true });
fs.writeFileSync(path.join(distDir, 'zembrol.js'), script);
fs.copyFileSync(path.join(sourceDir, 'index.html'), path.join(distDir, 'index.html'));
for (const name of fs.readdirSync(dataDir).sort())
    if (name.endsWith('.png'))
        fs.copyFileSync(path.join(dataDir, name), path.join(distDir, 'data', name));
