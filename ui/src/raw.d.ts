// Files the tests read as text through the build tool's "?raw" import.
declare module "*?raw" {
  const text: string;
  export default text;
}
