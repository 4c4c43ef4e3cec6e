// The statistics screen's script of its own, loaded on the first visit: the one module tree that uses the chart
// library.
export { Statistics as Dashboard } from "./Statistics";
