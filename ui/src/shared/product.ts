// Facts about the product that the build fixes and both pages may show.

/** The product's web address, a host name such as "nuvek.app": the About link and the default signature line. */
export const productWebAddress: string = __NUVEK_PRODUCT_WEB_ADDRESS__;

/** The product's web site, opened in the system browser. */
export const productWebSite: string = `https://${productWebAddress}/`;
