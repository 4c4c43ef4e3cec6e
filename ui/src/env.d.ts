/// <reference types="vite/client" />

/** The product's web address (a host name), fixed when the front-end is built. */
declare const __NUVEK_PRODUCT_WEB_ADDRESS__: string;
