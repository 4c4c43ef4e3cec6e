// The front-end build: two pages (the dashboard and the overlay) into one folder that the program embeds.
//   npm run build -- --outDir <absolute folder> --emptyOutDir
/// <reference types="vitest/config" />
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { type Plugin, defineConfig } from "vite";
import { assertDist } from "./scripts/check-dist.mjs";
import { SHARED_CHUNK, sharedChunkNamer } from "./tooling/chunks.ts";
import { foldRuntimeIntoShared } from "./tooling/fold-runtime.ts";
import { productWebAddress, readSettingsFile } from "./tooling/product-web-address.ts";

const root = fileURLToPath(new URL(".", import.meta.url));
const pages = { main: resolve(root, "index.html"), overlay: resolve(root, "overlay.html") };

/** Fails the build when its folder is not exactly the seven files the program embeds. */
function checkBuildFolder(): Plugin {
  let outDir = "";
  return {
    name: "nuvek:check-build-folder",
    apply: "build",
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
    },
    closeBundle() {
      assertDist(outDir);
    },
  };
}

export default defineConfig({
  root,
  base: "/",
  // Every file of the build is embedded; nothing is copied in beside what the pages import.
  publicDir: false,
  plugins: [react(), tailwindcss(), foldRuntimeIntoShared(SHARED_CHUNK), checkBuildFolder()],
  define: {
    __NUVEK_PRODUCT_WEB_ADDRESS__: JSON.stringify(
      productWebAddress(process.env.NUVEK_PRODUCT_WEB_ADDRESS, readSettingsFile(resolve(root, "../src/text/CMakeLists.txt"))),
    ),
  },
  // The development server of the packaged configuration: http://localhost:1420/.
  server: { host: "localhost", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    // One stylesheet for both pages.
    cssCodeSplit: false,
    // The web views load module preloads natively; the polyfill would only add code.
    modulePreload: { polyfill: false },
    // Nothing is inlined as a data address: every asset would be a file outside the seven.
    assetsInlineLimit: 0,
    sourcemap: false,
    rolldownOptions: {
      input: pages,
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: (asset) =>
          asset.names.some((n) => n.endsWith(".css")) ? `assets/${SHARED_CHUNK}-[hash][extname]` : "assets/[name]-[hash][extname]",
        codeSplitting: {
          groups: [
            {
              debugName: "shared",
              name: sharedChunkNamer({
                pages: Object.values(pages),
                sourceRoot: resolve(root, "src").replaceAll("\\", "/") + "/",
                chartPackage: "recharts",
              }),
            },
          ],
        },
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
  },
});
