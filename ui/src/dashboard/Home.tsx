// The Home screen.

export function Home() {
  return <h1 className="p-6 text-2xl font-semibold text-text-primary">Nuvek</h1>;
}
