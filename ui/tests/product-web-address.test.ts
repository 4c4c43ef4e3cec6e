// @vitest-environment node
import { fileURLToPath } from "node:url";
import { describe, expect, test } from "vitest";
import { productWebAddress, readSettingsFile } from "../tooling/product-web-address";
import { productWebAddress as builtIn, productWebSite } from "../src/shared/product";

const settings = `set(NUVEK_PRODUCT_WEB_ADDRESS "nuvek.app" CACHE STRING "The product's web address")`;
const realSettings = readSettingsFile(fileURLToPath(new URL("../../src/text/CMakeLists.txt", import.meta.url)));

describe("the product's web address at build time", () => {
  test.each([
    ["the environment's value", "staging.nuvek.example", "staging.nuvek.example"],
    ["the declared default when unset", undefined, "nuvek.app"],
    ["the declared default when empty", "", "nuvek.app"],
  ])("takes %s", (_what, fromEnvironment, expected) => {
    expect(productWebAddress(fromEnvironment, () => settings)).toBe(expected);
  });

  test("the program's build settings declare the default the pages fall back to", () => {
    expect(productWebAddress(undefined, realSettings)).toMatch(/^[a-z0-9.-]+$/);
  });

  test.each(["https://nuvek.app", "nuvek.app/about", 'nuvek.app"+alert(1)+"', "nuvek app", "-nuvek.app", "."])(
    "refuses %j, which is not a host name",
    (value) => {
      expect(() => productWebAddress(value, () => settings)).toThrow(/NUVEK_PRODUCT_WEB_ADDRESS is not a host name/);
    },
  );

  test("fails when the build settings declare no default", () => {
    expect(() => productWebAddress(undefined, () => "project(nuvek)")).toThrow(/declare no default/);
  });

  test("the pages receive the address the build resolved", () => {
    expect(builtIn).toBe(productWebAddress(process.env.NUVEK_PRODUCT_WEB_ADDRESS, realSettings));
    expect(productWebSite).toBe(`https://${builtIn}/`);
  });
});
