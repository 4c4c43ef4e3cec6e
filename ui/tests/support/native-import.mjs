// Loads a module through Node's own loader. The test runner leaves this file to Node (see the test settings), so
// the modules it loads run exactly as they were built, without the runner's transforms.
/**
 * @param {string} url
 * @returns {Promise<unknown>}
 */
export function nativeImport(url) {
  return import(url);
}
