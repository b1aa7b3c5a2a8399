// Puts the npm package together in its folder, ready for npm pack:
//   engine.js    the engine compiled to WebAssembly, with the WebAssembly and
//                the instrument data inside, as an ES module whose default
//                export starts one
//   binding.js   the page's binding of its C interface (web/src/binding.js)
//                as an ES module, each of its functions a named export
//   index.js, index.d.ts, worklet.js, README.md    from web/package/
//   package.json with the project's version; LICENSE
// Usage: node assemble.js ENGINE_JS VERSION LICENSE OUT_DIR
'use strict';
const fs = require('fs');
const path = require('path');

const [engineFile, version, licenseFile, outDir] = process.argv.slice(2);
if (outDir === undefined) {
    process.stderr.write('Usage: node assemble.js ENGINE_JS VERSION LICENSE OUT_DIR\n');
    process.exit(2);
}

// The emscripten module is a classic script that sets a variable (or
// module.exports under node): closed in a function of its own, it hands
// its factory to the module's export and leaves nothing global.
const engine = [
    '// The Zembrol engine, compiled to WebAssembly. Made by web/assemble-package.js.',
    'const createZembrolEngine = (function () {',
    fs.readFileSync(engineFile, 'utf8'),
    'return createZembrolEngine;',
    '})();',
    'export default createZembrolEngine;',
    '',
].join('\n');

// The binding's node export becomes the module's exports: a bundler that
// sees module.exports in an ES module takes it for CommonJS.
const bindingFile = path.join(__dirname, 'src', 'binding.js');
const nodeExport = 'if (typeof module === \'object\' && module.exports)\n    module.exports = ZEMBROL_BINDING;\n';
const bindingSource = fs.readFileSync(bindingFile, 'utf8');
if (!bindingSource.endsWith(nodeExport)) {
    process.stderr.write(bindingFile + ' no longer ends with its node export, which this script replaces\n');
    process.exit(1);
}
const binding = [
    '// The engine\'s C interface for JavaScript. Made by web/assemble-package.js from web/src/binding.js.',
    bindingSource.slice(0, -nodeExport.length),
    'export { ' + Object.keys(require(bindingFile)).join(', ') + ' };',
    '',
].join('\n');

fs.mkdirSync(outDir, { recursive: true });
fs.writeFileSync(path.join(outDir, 'engine.js'), engine);
fs.writeFileSync(path.join(outDir, 'binding.js'), binding);
for (const name of ['index.js', 'index.d.ts', 'worklet.js', 'README.md'])
    fs.copyFileSync(path.join(__dirname, 'package', name), path.join(outDir, name));
fs.copyFileSync(licenseFile, path.join(outDir, 'LICENSE'));
const manifest = fs.readFileSync(path.join(__dirname, 'package', 'package.json'), 'utf8').replace('@ZEMBROL_VERSION@', version);
fs.writeFileSync(path.join(outDir, 'package.json'), manifest);
