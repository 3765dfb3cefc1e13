/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// Which shared module a source file belongs to. The native side embeds
// whatever lands in dist/ and the pages load these files by name, so the
// split is fixed here instead of being left to the bundler's heuristics:
//   theme  - the bridge to the native side and the theme functions (all pages)
//   icons  - React (core, DOM renderer, scheduler, JSX runtime), the icon
//            table and the base stylesheet of design tokens (main and helper;
//            the overlay page does without React)
//   hotkey - the hotkey vocabulary shared by the main and overlay pages
// Everything else stays in its page's own script (main, overlay, helper) or,
// for code loaded on demand, in a chunk named after its module (Latency).
export function sharedModule(id: string): string | null {
  const path = id.replace(/\\/g, "/");
  if (/\/node_modules\/(react|react-dom|scheduler)\//.test(path)) return "icons";
  if (/\/src\/(theme|status)\.ts$/.test(path)) return "theme";
  if (/\/src\/icons(\/|\.tsx?$)/.test(path)) return "icons";
  if (/\/src\/base\.css$/.test(path)) return "icons";
  if (/\/src\/hotkey(\/|\.ts$)/.test(path)) return "hotkey";
  return null;
}

export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    // Every file becomes its own embedded asset; nothing is inlined as a
    // data: URL behind the embedding step's back.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    sourcemap: false,
    rolldownOptions: {
      input: {
        main: "index.html",
        overlay: "overlay.html",
        helper: "helper.html",
      },
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        codeSplitting: {
          groups: ["theme", "icons", "hotkey"].map((name) => ({
            name,
            test: (id: string) => sharedModule(id) === name,
          })),
        },
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "*.test.ts"],
    environment: "node",
  },
});
