import { copyFileSync, cpSync, mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { createRequire } from 'node:module';
import { defineConfig, type Plugin } from 'vite';
import preact from '@preact/preset-vite';

// pdf.js reads its character maps, standard fonts and its plain-script JPEG
// 2000 decoder by address at run time: they go beside the bundle, so they
// come from the program's own assets like the rest.
function pdfjsData(): Plugin {
  let out = '';
  return {
    name: 'tl-pdfjs-data',
    apply: 'build',
    configResolved(config) {
      out = resolve(config.root, config.build.outDir, 'pdfjs');
    },
    writeBundle() {
      const from = dirname(createRequire(import.meta.url).resolve('pdfjs-dist/package.json'));
      cpSync(join(from, 'cmaps'), join(out, 'cmaps'), { recursive: true });
      cpSync(join(from, 'standard_fonts'), join(out, 'standard_fonts'), { recursive: true });
      mkdirSync(join(out, 'wasm'), { recursive: true });
      copyFileSync(join(from, 'wasm', 'openjpeg_nowasm_fallback.js'), join(out, 'wasm', 'openjpeg_nowasm_fallback.js'));
      copyFileSync(join(from, 'wasm', 'LICENSE_OPENJPEG'), join(out, 'wasm', 'LICENSE_OPENJPEG'));
    },
  };
}

export default defineConfig({
  plugins: [preact(), pdfjsData()],
  base: './',
  build: {
    target: 'es2022',
    // Every file must come from the bundle: the page's policy allows no inline script.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
});
