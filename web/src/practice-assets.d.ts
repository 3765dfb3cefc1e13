// Pictures imported by the practice pages resolve to their asset URL.
declare module "*.svg" {
  const url: string;
  export default url;
}
declare module "*.png" {
  const url: string;
  export default url;
}
