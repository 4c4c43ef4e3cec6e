// What a list screen shows when it has nothing to list: an icon, a title and a line of explanation, centred in
// the screen's free space.
import type { LucideIcon } from "lucide-react";

export type EmptyStateProps = {
  icon: LucideIcon;
  title: string;
  description: string;
};

export function EmptyState({ icon: Icon, title, description }: EmptyStateProps) {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-3 py-12 text-center">
      <Icon aria-hidden="true" className="h-10 w-10 text-text-tertiary" />
      <h3 className="text-base font-semibold text-text-primary">{title}</h3>
      <p className="max-w-sm text-sm text-text-tertiary">{description}</p>
    </div>
  );
}
