// The product's web address reaches the pages when they are built: from NUVEK_PRODUCT_WEB_ADDRESS, which the
// program's build passes, else the default that the program's build settings declare, so that both always agree.
import { readFileSync } from "node:fs";

const HOST_NAME = /^(?=.{1,253}$)[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$/;
const DECLARED_DEFAULT = /set\(\s*NUVEK_PRODUCT_WEB_ADDRESS\s+"([^"]*)"\s+CACHE\b/;

/** The address from the environment's value, or from the build settings' text when the value is unset or empty. */
export function productWebAddress(fromEnvironment: string | undefined, readSettings: () => string): string {
  let address = fromEnvironment ?? "";
  let origin = "NUVEK_PRODUCT_WEB_ADDRESS";
  if (address === "") {
    const declared = DECLARED_DEFAULT.exec(readSettings());
    if (!declared) throw new Error("the build settings declare no default for NUVEK_PRODUCT_WEB_ADDRESS");
    address = declared[1] ?? "";
    origin = "the default of NUVEK_PRODUCT_WEB_ADDRESS";
  }
  if (!HOST_NAME.test(address)) {
    throw new Error(`${origin} is not a host name: ${JSON.stringify(address)}`);
  }
  return address;
}

export function readSettingsFile(path: string): () => string {
  return () => readFileSync(path, "utf8");
}
